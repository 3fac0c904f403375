// Decimal text of doubles as Python's repr() writes it, for tables whose
// every float must read back as exactly the same double and whose bytes
// must not depend on which writer produced them.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace wexa {

// Longest text write_float_repr produces ("-2.2250738585072014e-308" is 24).
constexpr std::size_t kFloatReprMax = 32;

// Writes repr(value) of a Python float into out (at least kFloatReprMax
// chars): the shortest digits that read back as value, positional from 1e-4
// up to below 1e16 with at least one digit after the point ("1.0", "0.0001",
// "-0.0"), otherwise as a mantissa and a signed exponent of two or more
// digits ("1e-05", "1.5e+16"); "inf", "-inf" and "nan". Returns the length.
std::size_t write_float_repr(double value, char* out);

// The rows of a row-major n_rows x n_cols block as CSV text: each value as
// write_float_repr writes it, NaN as an empty field, fields separated by
// commas, rows not terminated. Row r is text[row_ends[r - 1]:row_ends[r]]
// (from 0 for the first); row_ends receives n_rows offsets. Throws
// std::length_error when the text would not fit in memory's address range.
std::string float_rows_text(const double* values, std::size_t n_rows, std::size_t n_cols,
                            std::vector<std::size_t>& row_ends);

}  // namespace wexa

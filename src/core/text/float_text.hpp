// Decimal text of doubles as Python's repr() writes it, for tables whose
// every float must read back as exactly the same double and whose bytes
// must not depend on which writer produced them.
#pragma once

#include "foundations/memory.hpp"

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

// The lines of a CSV table whose last n_cols columns are the row-major
// n_rows x n_cols block `values`: line r is prefixes[r] (the text of the
// columns before, with its comma; no prefixes: none), then each value as
// write_float_repr writes it (NaN as an empty field), separated by commas,
// then '\n'. The text comes in consecutive parts, each formatted on one of
// the available cores, for a caller that copies them once into memory of its
// own: their concatenation is the text. Throws std::invalid_argument when
// prefixes is neither empty nor one per row, std::length_error when the text
// would not fit in memory's address range, and std::bad_alloc when a part's
// room cannot be had.
std::vector<OverwriteVector<char>> float_lines_parts(const double* values, std::size_t n_rows, std::size_t n_cols,
                                                     const std::vector<std::string>& prefixes);

}  // namespace wexa

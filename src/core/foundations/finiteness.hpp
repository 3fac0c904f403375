// Tests for NaN and infinities, and the checks that reject them.
#pragma once

#include "foundations/matrix.hpp"

#include <cstdint>
#include <cstring>
#include <string>

namespace wexa {

// True when no element is NaN, +Inf or -Inf (a value is non-finite exactly
// when its 11 exponent bits are all ones). True for an empty matrix.
bool all_finite(const Matrix& m);

// True when x is neither NaN nor infinite.
bool is_finite_value(double x);

// Bit 63 of the result is set exactly when x is non-finite (all eleven
// exponent bits ones: adding 2^52 to them carries into bit 63). OR-ed over
// many values it tests them all without a branch, so loops vectorise.
inline std::uint64_t non_finite_bit(double x) {
  std::uint64_t bits;
  std::memcpy(&bits, &x, sizeof bits);
  return (bits & 0x7ff0000000000000ULL) + 0x0010000000000000ULL;
}
constexpr std::uint64_t non_finite_mask = 0x8000000000000000ULL;

// Check of a named argument: throws std::invalid_argument
// "<name> contains NaN or Inf — filter or impute rows with non-finite values
// before calling" when m holds a non-finite value.
void check_finite_argument(const std::string& name, const Matrix& m);

// The same check for an argument whose finiteness was found while it was
// copied (see transposed_copy): throws the same message unless `finite`.
void require_finite_argument(const std::string& name, bool finite);

// Check of an operation's input: throws std::invalid_argument
// "<operation>: input matrix must not contain NaN or Inf".
void require_finite_input(const char* operation, const Matrix& m);

// The same over two inputs (tested in order): throws std::invalid_argument
// "<operation>: input matrices must not contain NaN or Inf".
void require_finite_inputs(const char* operation, const Matrix& a, const Matrix& b);

}  // namespace wexa

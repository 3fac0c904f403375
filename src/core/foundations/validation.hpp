// Finite tests, the module's message style and small shared helpers.
#pragma once

#include "foundations/matrix.hpp"

#include <cstdint>
#include <cstring>
#include <new>
#include <string>
#include <utility>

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

// Binding-level check: throws std::invalid_argument
// "<name> contains NaN or Inf — filter or impute rows with non-finite values
// before calling" when m holds a non-finite value.
void check_finite_argument(const std::string& name, const Matrix& m);

// The same check for an argument whose finiteness was found while it was
// copied (see transposed_copy): throws the same message unless `finite`.
void require_finite_argument(const std::string& name, bool finite);

// Core-level check: throws std::invalid_argument
// "<operation>: input matrix must not contain NaN or Inf".
void require_finite_input(const char* operation, const Matrix& m);

// Core-level check over several inputs (tested in order): throws
// std::invalid_argument "<operation>: input matrices must not contain NaN or Inf".
void require_finite_inputs(const char* operation, const Matrix& a, const Matrix& b);

// "<operation>: <problem>", the module's message style.
std::string operation_message(const char* operation, const std::string& problem);

// A size that cannot be held in memory. Derives from std::bad_alloc so that
// it reaches Python as MemoryError, with a message that says which operation
// asked for it.
class SizeTooLarge : public std::bad_alloc {
 public:
  explicit SizeTooLarge(std::string message) : message_(std::move(message)) {}
  const char* what() const noexcept override { return message_.c_str(); }

 private:
  std::string message_;
};

// n (n - 1) / 2 for n >= 0, the column count of the undirected layout,
// computed in 64 bits. Throws SizeTooLarge when the count does not fit.
std::int64_t choose_two(std::int64_t n);

// a * b for counts; throws SizeTooLarge naming the operation when the product
// does not fit in 64 bits.
std::uint64_t checked_product(const char* operation, std::uint64_t a, std::uint64_t b);

// Throws SizeTooLarge naming the operation when `n_doubles` doubles (the
// total a result needs) exceed the machine's physical memory: such a request
// could only end in swapping or the kernel's out-of-memory kill, so it is
// refused before anything is allocated or touched.
void require_memory_for(const char* operation, std::uint64_t n_doubles);

}  // namespace wexa

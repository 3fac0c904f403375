#include "foundations/counts.hpp"

#include "foundations/errors.hpp"

#include <limits>

namespace wexa {

std::int64_t choose_two(std::int64_t n) {
  if (n <= 1) return 0;
  // Beyond this n (n - 1) leaves 64 bits; no such layout fits in memory.
  if (n > 3037000499LL) throw SizeTooLarge("choose_two: requested size is too large");
  return n * (n - 1) / 2;
}

std::uint64_t checked_product(const char* operation, std::uint64_t a, std::uint64_t b) {
  if (a != 0 && b > std::numeric_limits<std::uint64_t>::max() / a) {
    throw SizeTooLarge(operation_message(operation, "requested size is too large"));
  }
  return a * b;
}

}  // namespace wexa

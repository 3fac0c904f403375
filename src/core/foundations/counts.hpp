// Counts of columns and elements in 64 bits, refused when they overflow.
#pragma once

#include <cstdint>

namespace wexa {

// n (n - 1) / 2 for n >= 0, the column count of the undirected layout,
// computed in 64 bits. Throws SizeTooLarge "choose_two: requested size is
// too large" when the count does not fit.
std::int64_t choose_two(std::int64_t n);

// a * b for counts; throws SizeTooLarge "<operation>: requested size is too
// large" when the product does not fit in 64 bits.
std::uint64_t checked_product(const char* operation, std::uint64_t a, std::uint64_t b);

}  // namespace wexa

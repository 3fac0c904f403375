/*
 * Composes error texts at run time; the dimension thrower goes through operation_message, so both
 * share one prefix format.
 */
#include "foundations/errors.hpp"

#include <stdexcept>

namespace wexa {

std::string operation_message(const char* operation, const std::string& problem) {
  return std::string(operation) + ": " + problem;
}

// Operation "copy into submatrix" with 0, 1, 3, 1 reads "copy into submatrix: incompatible matrix
// dimensions: 0x1 and 3x1".
void throw_incompatible_dimensions(const char* operation, std::uint64_t rows_a, std::uint64_t cols_a,
                                   std::uint64_t rows_b, std::uint64_t cols_b) {
  throw std::logic_error(operation_message(operation, "incompatible matrix dimensions: " + std::to_string(rows_a) +
                                                          "x" + std::to_string(cols_a) + " and " +
                                                          std::to_string(rows_b) + "x" + std::to_string(cols_b)));
}

}  // namespace wexa

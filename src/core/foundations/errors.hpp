// How the core reports a problem: the module's message style, sizes that
// cannot be held, and the library's own bounds, size and emptiness errors.
//
// Some checks run before Armadillo would run them (so that it never throws
// from a constructor and loses the block it had allocated, or never binds a
// reference through the null buffer of an empty matrix). They raise exactly
// the error Armadillo would have raised, through the throwers below, so the
// texts that the error contract fixes are written in one place.
#pragma once

#include <cstdint>
#include <new>
#include <stdexcept>
#include <string>
#include <utility>

namespace wexa {

// "<operation>: <problem>", the module's message style.
std::string operation_message(const char* operation, const std::string& problem);

// A size that cannot be held in memory. Derives from std::bad_alloc so that
// it reaches the caller as an allocation failure, with a message that says
// which operation asked for it.
class SizeTooLarge : public std::bad_alloc {
 public:
  explicit SizeTooLarge(std::string message) : message_(std::move(message)) {}
  const char* what() const noexcept override { return message_.c_str(); }

 private:
  std::string message_;
};

// Armadillo's std::out_of_range for a column index past the last column.
[[noreturn]] inline void throw_column_out_of_bounds() {
  throw std::out_of_range("Mat::col(): index out of bounds");
}

// Armadillo's std::out_of_range for a row index past the last row.
[[noreturn]] inline void throw_row_out_of_bounds() { throw std::out_of_range("Mat::row(): index out of bounds"); }

// Armadillo's std::out_of_range for an element index outside the matrix.
[[noreturn]] inline void throw_element_out_of_bounds() {
  throw std::out_of_range("Mat::operator(): index out of bounds");
}

// Armadillo's std::out_of_range for an index list (rows or entries picked by
// index) holding an index past the end.
[[noreturn]] inline void throw_selection_out_of_bounds() {
  throw std::out_of_range("Mat::elem(): index out of bounds");
}

// Armadillo's std::out_of_range for an empty, reversed or out-of-range span
// of rows.
[[noreturn]] inline void throw_row_span_out_of_bounds() {
  throw std::out_of_range("Mat::rows(): indices out of bounds or incorrectly used");
}

// Armadillo's std::logic_error for the mean of no elements.
[[noreturn]] inline void throw_empty_mean() { throw std::logic_error("mean(): object has no elements"); }

// Armadillo's std::runtime_error for a size that LAPACK's 32-bit integer
// cannot hold.
[[noreturn]] inline void throw_too_large_for_lapack() {
  throw std::runtime_error("integer overflow: matrix dimensions are too large for integer type used by BLAS and LAPACK");
}

// std::logic_error "<operation>: incompatible matrix dimensions: RxC and
// RxC", the library's size mismatch of two operands.
[[noreturn]] void throw_incompatible_dimensions(const char* operation, std::uint64_t rows_a, std::uint64_t cols_a,
                                                std::uint64_t rows_b, std::uint64_t cols_b);

}  // namespace wexa

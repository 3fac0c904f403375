// Line weights as the node operations read them: a read-only view that says
// where each unit's weights lie, so that a column-major Matrix and a
// row-major buffer (one unit per row, as C arrays hold it) go through the same
// operation without a transposing copy.
#pragma once

#include "foundations/matrix.hpp"

#include <stdexcept>
#include <string>

namespace wexa {

struct LineWeights {
  const double* data = nullptr;  // null only when there are no weights
  arma::uword n_units = 0;       // rows of the line-weight matrix
  arma::uword n_lines = 0;       // columns: one per connection
  // True when unit u's weights are contiguous (data + u * n_lines, the
  // row-major layout); false for the column-major layout of a Matrix
  // (line k of unit u at data + k * n_units + u).
  bool units_contiguous = false;

  LineWeights() = default;
  // A view of a column-major Matrix (n_units x n_lines); it must outlive
  // the view. Implicit, so that Matrix arguments keep working.
  LineWeights(const Matrix& m)  // NOLINT(google-explicit-constructor)
      : data(m.is_empty() ? nullptr : m.memptr()), n_units(m.n_rows), n_lines(m.n_cols) {}
  LineWeights(const double* data_, arma::uword n_units_, arma::uword n_lines_, bool units_contiguous_)
      : data(n_units_ == 0 || n_lines_ == 0 ? nullptr : data_),
        n_units(n_units_),
        n_lines(n_lines_),
        units_contiguous(units_contiguous_) {}

  // Line weight (u, k), for tests and slow paths.
  double at(arma::uword u, arma::uword k) const {
    return units_contiguous ? data[u * n_lines + k] : data[k * n_units + u];
  }
};

// Line weights held unit by unit in a column-major Matrix: column u holds
// unit u's n_lines weights (the memory of a row-major n_units x n_lines
// array).
inline LineWeights units_in_columns(const Matrix& unit_line_weights) {
  return LineWeights(unit_line_weights.memptr(), unit_line_weights.n_cols, unit_line_weights.n_rows, true);
}

// Whether every line weight is finite (one pass; true without weights).
bool all_finite(const LineWeights& lw);

// A non-finite value in an input of a node operation that must not see
// one, reported with the operation's own message. `input` says which
// argument was tested first and failed (0: the line weights, 1: the second
// matrix), so that a caller that knows the arguments by other names can
// report them under those.
class NonFiniteNodeInput : public std::invalid_argument {
 public:
  NonFiniteNodeInput(const char* operation, int input_)
      : std::invalid_argument(std::string(operation) + ": input matrices must not contain NaN or Inf"), input(input_) {}
  int input;
};

}  // namespace wexa

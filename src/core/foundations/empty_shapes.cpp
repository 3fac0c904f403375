#include "foundations/empty_shapes.hpp"

namespace wexa {

Matrix transposed(const Matrix& m) {
  if (m.is_empty()) return Matrix(m.n_cols, m.n_rows);
  return m.t();
}

ColVec column_copy(const Matrix& m, arma::uword i) {
  if (m.n_rows == 0 && i < m.n_cols) return ColVec();
  return m.col(i);
}

}  // namespace wexa

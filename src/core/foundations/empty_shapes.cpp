/*
 * Answers for a matrix without rows or columns from its shape alone, before any view is taken, and
 * leaves the rest to Armadillo.
 */
#include "foundations/empty_shapes.hpp"

#include "foundations/errors.hpp"

namespace wexa {

Matrix transposed(const Matrix& m) {
  if (m.is_empty()) return Matrix(m.n_cols, m.n_rows);
  return m.t();
}

ColVec column_copy(const Matrix& m, arma::uword i) {
  // A bad index falls through to m.col(i), whose own check throws.
  if (m.n_rows == 0 && i < m.n_cols) return ColVec();
  return m.col(i);
}

double column_norm(const Matrix& m, arma::uword j) {
  if (m.n_rows == 0) {
    if (j >= m.n_cols) throw_column_out_of_bounds();
    return 0.0;
  }
  return arma::norm(m.col(j));
}

void set_column(Matrix& m, arma::uword j, const ColVec& v) {
  if (m.n_rows == 0) {
    if (j >= m.n_cols) throw_column_out_of_bounds();
    // Tested after the index, so a call wrong in both reports the index.
    if (v.n_elem != 0) throw_incompatible_dimensions("copy into submatrix", 0, 1, v.n_elem, 1);
    return;
  }
  m.col(j) = v;
}

void set_row(Matrix& m, arma::uword i, const RowVec& v) {
  if (m.n_cols == 0) {
    if (i >= m.n_rows) throw_row_out_of_bounds();
    if (v.n_elem != 0) throw_incompatible_dimensions("copy into submatrix", 1, 0, 1, v.n_elem);
    return;
  }
  m.row(i) = v;
}

}  // namespace wexa

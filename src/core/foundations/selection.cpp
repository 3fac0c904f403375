/*
 * Index lists pass unchanged to Armadillo after a bounds scan where one applies, so order and
 * repeats carry over to the result.
 */
#include "foundations/selection.hpp"

#include "foundations/errors.hpp"

namespace wexa {

namespace {

void require_indices_below(const IndexVec& indices, arma::uword bound) {
  // An empty list passes for any bound, even 0.
  for (const arma::uword i : indices) {
    if (i >= bound) throw_selection_out_of_bounds();
  }
}

}  // namespace

Matrix select_rows(const Matrix& m, const IndexVec& rows) {
  if (m.n_cols > 0) require_indices_below(rows, m.n_rows);
  return m.rows(rows);
}

ColVec select_entries(const ColVec& v, const IndexVec& indices) {
  require_indices_below(indices, v.n_elem);
  return v.elem(indices);
}

}  // namespace wexa

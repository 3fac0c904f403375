#include "gmr/generalized_means_rotation.hpp"

#include "foundations/blas_threads.hpp"
#include "foundations/errors.hpp"
#include "foundations/selection.hpp"
#include "gmr/gmr_direction.hpp"
#include "gmr/lasso_adjustment.hpp"
#include "rotation/complete_rotation.hpp"

#include <stdexcept>

namespace wexa {

namespace {

constexpr double shortest_reference = 1e-10;
constexpr double shortest_second_axis = 1e-12;

// The normalised difference between the mean points of groups 0 and 1 of
// the x target, over all rows; empty when either group is absent or the
// difference vanishes.
ColVec group_contrast(const Matrix& v, const ColVec& x_target) {
  const IndexVec labels = group_labels(x_target);
  const IndexVec rows0 = arma::find(labels == 0);
  const IndexVec rows1 = arma::find(labels == 1);
  if (rows0.is_empty() || rows1.is_empty()) return ColVec();
  ColVec r = (arma::mean(select_rows(v, rows0), 0) - arma::mean(select_rows(v, rows1), 0)).t();
  const double c = r.is_empty() ? 0.0 : arma::norm(r);
  if (c > shortest_reference) return r / c;
  return ColVec();
}

ColVec leading_svd_axis(const Matrix& d1) {
  const RotationResult s = wexa_svd(d1);
  if (s.rotation.n_cols == 0) throw_column_out_of_bounds();
  return s.rotation.col(0);
}

}  // namespace

RotationResult generalized_means_rotation(const Matrix& v, const GmrArgs& args) {
  const SerialBlas serial_blas;  // BLAS on this thread: see blas_threads.hpp
  // The Lasso settings are checked before any work, so that a bad value is
  // reported whatever the data and whether or not a covariate adjustment
  // would have used it.
  check_lasso_settings(args.lasso.n_lambda, args.lasso.lasso_eps);

  const ColVec g1 = gmr_axis(v, args.x, args.lasso);
  const Matrix d1 = v - (v * g1) * g1.t();

  ColVec r;
  if (args.x.categorical && args.x.n_groups >= 2) r = group_contrast(v, args.x.target);

  ColVec g2;
  const char* label2 = nullptr;
  if (args.y) {
    g2 = gmr_axis(d1, *args.y, args.lasso);
    label2 = "GMR2";
  } else {
    g2 = leading_svd_axis(d1);
    label2 = "SVD2";
  }

  g2 = g2 - arma::dot(g2, g1) * g1;
  if (!r.is_empty()) g2 = g2 - arma::dot(g2, r) * r;
  const double x = g2.is_empty() ? 0.0 : arma::norm(g2);
  if (shortest_second_axis > x) {
    throw std::runtime_error("generalized_means_rotation: y_vector has zero norm after orthogonalization");
  }
  g2 = g2 / x;

  // Both projections come off v itself (parallel deflation).
  const Matrix def_a = v - (v * g1) * g1.t() - (v * g2) * g2.t();
  return complete_rotation(def_a, arma::join_rows(g1, g2), StringList{"GMR1", label2});
}

}  // namespace wexa

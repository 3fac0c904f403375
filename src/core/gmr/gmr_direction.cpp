#include "gmr/gmr_direction.hpp"

#include "foundations/empty_shapes.hpp"
#include "foundations/errors.hpp"
#include "foundations/finiteness.hpp"
#include "foundations/selection.hpp"
#include "gmr/lasso_adjustment.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <vector>

namespace wexa {

namespace {

constexpr double negligible = 1e-12;
// Group means that differ from the grand mean by less than this fraction of
// their column's size differ by rounding only.
constexpr double scatter_rounding = 1e-12;

// Armadillo's own message for an empty reduction, kept so that callers see
// the same error whichever path meets the empty target first.

ColVec leading_eigenvector(const Matrix& scatter) {
  // The solver refuses non-finite matrices; refusing them here as well
  // spares the library's "not symmetric" warning on NaN corners.
  if (!all_finite(scatter)) throw_column_out_of_bounds();
  ColVec eigval;
  Matrix eigvec;
  arma::eig_sym(eigval, eigvec, scatter, "dc");
  if (eigvec.n_cols == 0) throw_column_out_of_bounds();
  return eigvec.col(eigvec.n_cols - 1);
}

// True when no column of the explained part has group means that differ
// from its grand mean beyond rounding. Each column is judged on its own
// scale, since the means are formed column by column: a column of large
// values must not make a real difference in a column of small ones look
// like noise. An all-zero scatter (every row in one group, or nothing
// explained) has no leading direction; the solver would hand back an
// arbitrary unit vector.
bool scatter_vanishes(const Matrix& scatter, const Matrix& explained) {
  for (arma::uword j = 0; j < scatter.n_cols; ++j) {
    const double spread = std::sqrt(scatter(j, j));
    const double size = column_norm(explained, j);
    if (spread > scatter_rounding * size) return false;
  }
  return true;
}

}  // namespace

IndexVec group_labels(const ColVec& target) {
  constexpr double beyond_range = 18446744073709551616.0;  // 2^64
  IndexVec labels(target.n_elem);
  for (arma::uword i = 0; i < target.n_elem; ++i) {
    const double t = target(i);
    if (!is_finite_value(t) || t < 0.0) {
      labels(i) = 0;
    } else if (t >= beyond_range) {
      labels(i) = std::numeric_limits<arma::uword>::max();
    } else {
      labels(i) = static_cast<arma::uword>(t);
    }
  }
  return labels;
}

Matrix between_group_scatter(const Matrix& explained, const IndexVec& labels, std::int64_t n_groups) {
  const arma::uword d = explained.n_cols;
  Matrix s(d, d, arma::fill::zeros);
  if (n_groups <= 0) return s;
  const arma::uword groups = static_cast<arma::uword>(n_groups);

  // Rows of the groups, grouped by ascending label and ascending within a
  // group: the same visiting order as walking g = 0 .. n_groups - 1, without
  // touching the (possibly many) empty groups.
  std::vector<arma::uword> members;
  for (arma::uword i = 0; i < labels.n_elem; ++i) {
    if (labels(i) < groups) members.push_back(i);
  }
  std::stable_sort(members.begin(), members.end(),
                   [&labels](arma::uword a, arma::uword b) { return labels(a) < labels(b); });

  if (members.empty()) return s;
  // A Matrix, not a RowVec: the mean over no rows is 0 x d.
  const Matrix grand_mean = arma::mean(explained, 0);
  for (std::size_t start = 0; start < members.size();) {
    std::size_t end = start;
    while (end < members.size() && labels(members[end]) == labels(members[start])) ++end;
    IndexVec idx(end - start);
    for (std::size_t t = start; t < end; ++t) idx(t - start) = members[t];
    const RowVec dev = arma::mean(select_rows(explained, idx), 0) - grand_mean;
    s += static_cast<double>(idx.n_elem) * (dev.t() * dev);
    start = end;
  }
  return s;
}

ColVec gmr_direction(const Matrix& explained, const ColVec& target, bool categorical, std::int64_t n_groups) {
  ColVec dir;
  if (categorical) {
    if (n_groups < 2) {
      throw std::runtime_error("gmr_direction: x_n_groups must be >= 2 for categorical target");
    }
    const Matrix scatter = between_group_scatter(explained, group_labels(target), n_groups);
    dir = leading_eigenvector(scatter);
    if (scatter_vanishes(scatter, explained)) {
      throw std::runtime_error("gmr_direction: between-group scatter is zero");
    }
  } else {
    if (target.is_empty()) throw_empty_mean();
    const ColVec yc = target - arma::mean(target);
    const double ss = arma::dot(yc, yc);
    if (negligible > ss) throw std::runtime_error("gmr_direction: target has zero variance after centering");
    dir = ((yc.t() * explained) / ss).t();
  }
  const double x = dir.is_empty() ? 0.0 : arma::norm(dir);
  if (negligible > x) throw std::runtime_error("gmr_direction: resulting direction has zero norm");
  return dir / x;
}

ColVec gmr_axis(const Matrix& points, const GmrAxisArgs& axis, const LassoSettings& lasso) {
  const Matrix& model = axis.model;
  const IndexVec& subset = axis.subset;
  const IndexVec rows = subset.is_empty() && points.n_rows > 0
                            ? arma::regspace<IndexVec>(0, points.n_rows - 1)
                            : subset;
  const Matrix vs = select_rows(points, rows);
  const Matrix xs = select_rows(model, rows);
  const ColVec ys = select_entries(axis.target, rows);

  Matrix explained;
  if (axis.target_cols.n_elem < model.n_cols) {
    ColVec mask(model.n_cols, arma::fill::ones);
    for (const arma::uword c : axis.target_cols) mask(c) = 0.0;
    explained = lasso_target_fit(xs, vs, axis.target_cols, mask, lasso.n_lambda, lasso.k_folds, lasso.lasso_eps);
  } else {
    if (ys.is_empty()) throw_empty_mean();
    const ColVec yc = ys - arma::mean(ys);
    const double ss = arma::dot(yc, yc);
    if (ss > negligible) {
      explained = yc * ((yc.t() * vs) / ss);
    } else {
      explained.zeros(vs.n_rows, vs.n_cols);
    }
  }
  return gmr_direction(explained, ys, axis.categorical, axis.n_groups);
}

}  // namespace wexa

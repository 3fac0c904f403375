#include "rotation/means_rotation.hpp"

#include "foundations/blas_threads.hpp"
#include "foundations/empty_shapes.hpp"
#include "foundations/selection.hpp"
#include "rotation/orthogonal_svd.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>
#include <utility>

namespace wexa {

namespace {

// A mean difference at or below this fraction of the size of the pair's
// group means is rounding noise.
constexpr double coincide_ratio = 1e-12;

// points minus the centre, column by column, in place.
void centre_in_place(Matrix& points, const RowVec& centre) {
  for (arma::uword j = 0; j < points.n_cols; ++j) {
    const double c = centre(j);
    double* x = points.colptr(j);
    for (arma::uword i = 0; i < points.n_rows; ++i) x[i] = x[i] - c;
  }
}

// Whether every listed row exists (and there is one): the case that
// mean_of_rows computes in place.
bool lists_rows_of(const Matrix& m, const IndexVec& rows) {
  if (rows.is_empty()) return false;
  for (const arma::uword i : rows) {
    if (i >= m.n_rows) return false;
  }
  return true;
}

// Mean of the listed rows of one column, with the library's arithmetic for
// the mean of a gathered column: two running sums over alternate entries,
// then their sum over the count, and where that overflows the library's
// running mean over the same entries in the same order.
double mean_of_listed(const double* column, const IndexVec& rows) {
  const arma::uword n = rows.n_elem;
  double even = 0.0;
  double odd = 0.0;
  arma::uword j = 1;
  for (; j < n; j += 2) {
    even += column[rows[j - 1]];
    odd += column[rows[j]];
  }
  if (j - 1 < n) even += column[rows[j - 1]];
  const double mean = (even + odd) / static_cast<double>(n);
  if (std::isfinite(mean)) return mean;
  double running = 0.0;
  for (arma::uword i = 0; i < n; ++i) {
    running = running + (column[rows[i]] - running) / static_cast<double>(i + 1);
  }
  return running;
}

// Mean of the listed rows, one entry per column; duplicates count each time.
// The same bits as the library's mean of the selected rows, read in place
// instead of from a copy of them. An empty list (which cannot form a 1 x p
// row) or a missing row takes the library's own path to its error.
RowVec mean_of_rows(const Matrix& working, const IndexVec& rows) {
  if (working.n_cols == 0 || !lists_rows_of(working, rows)) return arma::mean(select_rows(working, rows), 0);
  RowVec mean(working.n_cols, arma::fill::none);
  for (arma::uword j = 0; j < working.n_cols; ++j) mean(j) = mean_of_listed(working.colptr(j), rows);
  return mean;
}

// Largest absolute entry of the mean of the listed rows minus `centre`.
// Only a scale: the mean runs over the rows in place, without the copy that
// mean_of_rows makes, falling back to a running mean where the sum overflows.
double centred_mean_magnitude(const Matrix& points, const RowVec& centre, const IndexVec& rows) {
  double largest = 0.0;
  const double count = static_cast<double>(rows.n_elem);
  for (arma::uword j = 0; j < points.n_cols; ++j) {
    const double* column = points.colptr(j);
    double sum = 0.0;
    for (const arma::uword i : rows) sum += column[i];
    double mean = sum / count;
    // Only a sum that overflows needs the running mean, whose two divisions
    // per element would cost more than the rest of this check together.
    if (!std::isfinite(mean)) {
      mean = 0.0;
      double seen = 0.0;
      for (const arma::uword i : rows) {
        seen += 1.0;
        mean += column[i] / seen - mean / seen;  // both terms divided first: no overflow
      }
    }
    largest = std::max(largest, std::fabs(mean - centre(j)));
  }
  return largest;
}

// The size of a pair's two group means on the centred points, before any
// deflation. Deflating out earlier axes can only shrink a difference; one
// that lies in their span is left as rounding noise of this size times the
// machine precision, while a real difference is far above it. Judging by
// the pair's own means (not by the largest value of the whole matrix) keeps
// a small but exact difference from being refused because some other
// column holds huge values.
double pair_scale(const Matrix& points, const RowVec& centre, const GroupPair& pair) {
  return std::max(centred_mean_magnitude(points, centre, pair.a), centred_mean_magnitude(points, centre, pair.b));
}

}  // namespace

RotationResult means_rotation(const Matrix& points, const std::vector<GroupPair>& group_pairs) {
  return means_rotation(Matrix(points), group_pairs);
}

RotationResult means_rotation(Matrix&& points, const std::vector<GroupPair>& group_pairs) {
  const SerialBlas serial_blas;  // BLAS on this thread: see blas_threads.hpp
  const arma::uword k = group_pairs.size();
  if (k == 0) throw std::runtime_error("Unable to rotate without 2 groups.");
  const arma::uword p = points.n_cols;

  const RowVec centre = arma::mean(points, 0);
  // The scales of the coincidence check are taken on the points as given,
  // before they are centred in place. A pair with an empty group or a
  // missing row never needs its scale: its mean fails first.
  std::vector<double> scales(k, 0.0);
  for (arma::uword i = 0; i < std::min(k, p); ++i) {
    if (lists_rows_of(points, group_pairs[i].a) && lists_rows_of(points, group_pairs[i].b)) {
      scales[i] = pair_scale(points, centre, group_pairs[i]);
    }
  }
  Matrix working = std::move(points);
  centre_in_place(working, centre);
  Matrix axes(p, k, arma::fill::zeros);
  StringList labels;
  labels.reserve(k);

  for (arma::uword i = 0; i < k; ++i) {
    const RowVec mean_a = mean_of_rows(working, group_pairs[i].a);
    const RowVec mean_b = mean_of_rows(working, group_pairs[i].b);
    const ColVec difference = (mean_a - mean_b).t();
    const double length = std::sqrt(arma::dot(difference, difference));
    // Dividing by zero would spread NaN through every later axis, and the
    // normalised rounding noise of a repeated pair, or of one lying in the
    // span of earlier axes, would be a meaningless direction. A pair past
    // the p-th has no room for an axis at all (its difference is zero or
    // rounding noise once p axes are deflated out); orthogonal_svd's bounds
    // error reports that case, whatever the rounding.
    if (i < p && length <= coincide_ratio * scales[i]) {
      throw std::runtime_error("group_pairs[" + std::to_string(i) +
                               "]: the two group means coincide on the working data");
    }
    const ColVec axis = difference / length;
    deflate_in_place(working, axis);
    set_column(axes, i, axis);
    labels.push_back("MR" + std::to_string(i + 1));
  }

  return orthogonal_svd(working, axes, labels);
}

}  // namespace wexa

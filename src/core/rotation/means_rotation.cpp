#include "rotation/means_rotation.hpp"

#include "foundations/empty_shapes.hpp"
#include "foundations/memory.hpp"
#include "foundations/selection.hpp"
#include "rotation/orthogonal_svd.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>

namespace wexa {

namespace {

// A mean difference at or below this fraction of the size of the pair's
// group means is rounding noise.
constexpr double coincide_ratio = 1e-12;

// points minus the centre, row by row, written once into fresh memory
// (a copy and then an in-place subtraction would pass over it twice).
Matrix centred(const Matrix& points, const RowVec& centre) {
  Matrix out = matrix_for_overwrite(points.n_rows, points.n_cols);
  for (arma::uword j = 0; j < points.n_cols; ++j) {
    const double c = centre(j);
    const double* x = points.colptr(j);
    double* o = out.colptr(j);
    for (arma::uword i = 0; i < points.n_rows; ++i) o[i] = x[i] - c;
  }
  return out;
}

// Mean of the listed rows, one entry per column; duplicates count each time.
// An empty list cannot form a 1 x p row and fails in the library.
RowVec mean_of_rows(const Matrix& working, const IndexVec& rows) {
  return arma::mean(select_rows(working, rows), 0);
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
  const arma::uword k = group_pairs.size();
  if (k == 0) throw std::runtime_error("Unable to rotate without 2 groups.");
  const arma::uword p = points.n_cols;

  const RowVec centre = arma::mean(points, 0);
  Matrix working = centred(points, centre);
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
    if (i < p && length <= coincide_ratio * pair_scale(points, centre, group_pairs[i])) {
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

#include "rotation/means_rotation.hpp"

#include "foundations/selection.hpp"
#include "rotation/orthogonal_svd.hpp"

#include <cmath>
#include <stdexcept>
#include <string>

namespace wexa {

namespace {

Matrix column_centred(const Matrix& points) {
  Matrix centred = points;
  centred.each_row() -= arma::mean(points, 0);
  return centred;
}

// Mean of the listed rows, one entry per column; duplicates count each time.
// An empty list cannot form a 1 x p row and fails in the library.
RowVec mean_of_rows(const Matrix& working, const IndexVec& rows) {
  return arma::mean(select_rows(working, rows), 0);
}

}  // namespace

RotationResult means_rotation(const Matrix& points, const std::vector<GroupPair>& group_pairs) {
  const arma::uword k = group_pairs.size();
  if (k == 0) throw std::runtime_error("Unable to rotate without 2 groups.");
  const arma::uword p = points.n_cols;

  Matrix working = column_centred(points);
  // A difference this small against the data's own scale is what a repeated
  // pair, or one lying in the span of earlier axes, leaves after deflation:
  // rounding noise, whose normalised direction would be meaningless.
  const double coincide_below = working.is_empty() ? 0.0 : 1e-12 * arma::abs(working).max();
  Matrix axes(p, k, arma::fill::zeros);
  StringList labels;
  labels.reserve(k);

  for (arma::uword i = 0; i < k; ++i) {
    const RowVec mean_a = mean_of_rows(working, group_pairs[i].a);
    const RowVec mean_b = mean_of_rows(working, group_pairs[i].b);
    const ColVec difference = (mean_a - mean_b).t();
    const double length = std::sqrt(arma::dot(difference, difference));
    // Dividing by zero would spread NaN through every later axis. A pair
    // past the p-th has no room for an axis at all (its difference is zero
    // or rounding noise once p axes are deflated out); orthogonal_svd's
    // bounds error reports that case, whatever the rounding.
    if (length <= coincide_below && i < p) {
      throw std::runtime_error("group_pairs[" + std::to_string(i) +
                               "]: the two group means coincide on the working data");
    }
    const ColVec axis = difference / length;
    working = deflate(working, axis);
    // With no dimensions the column is empty; Armadillo's column view would
    // bind a reference through the null buffer of the 0-row matrix.
    if (p > 0) axes.col(i) = axis;
    labels.push_back("MR" + std::to_string(i + 1));
  }

  return orthogonal_svd(working, axes, labels);
}

}  // namespace wexa

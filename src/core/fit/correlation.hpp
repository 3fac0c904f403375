// Goodness of fit between unit points and their centroids.
#pragma once

#include "foundations/matrix.hpp"

namespace wexa {

// Standard normal quantile at probability x by Acklam's rational
// approximation with its published coefficients and without the refinement
// step (relative error below 1.15e-9 on (0, 1)): the lower tail formula for
// x < 0.02425, the central one for 0.02425 <= x <= 0.97575, the upper tail
// (by symmetry through 1 - x) above. 0.5 gives exactly 0; 0, 1, values
// outside [0, 1] and NaN give NaN.
double acklam_normal_quantile(double x);

// Per dimension j < p (points is N x p): Pearson's r between the pairwise
// differences points(i, j) - points(k, j) and centroids(i, j) -
// centroids(k, j) over all M = N (N - 1) / 2 unit pairs i < k, with the
// Fisher-z interval tanh(atanh(r) -/+ z / sqrt(M - 3)), z the quantile above
// at (conf_level + 1) / 2. Row j of the p x 3 result is [r, lower, upper].
// Nothing is clamped or checked for finiteness: a constant dimension, NaN or
// Inf give NaN rows, M = 3 gives the interval [-1, 1] for |r| < 1, and a
// conf_level of 1 gives NaN bounds. Rows of centroids past N and columns past
// p are never read.
//
// Time O(N p), extra memory O(p) for N >= 3: the pairs are never formed.
// The pair count is 64-bit (N (N - 1) beyond 64 bits throws SizeTooLarge).
//
// Errors (std::out_of_range unless said otherwise), in the order met:
//  - centroids with at least one column and fewer than N rows (N >= 2):
//    the selection bounds error (throw_selection_out_of_bounds);
//  - N = 2, a single pair: its difference rows are read as vectors across
//    the dimensions, so p != q (q = centroids.n_cols) throws std::logic_error
//    "cor(): incompatible matrix dimensions: 1xp and qx1"; p = q = 1 gives
//    the row [NaN, NaN, NaN]; p = q >= 2 throws
//    the element bounds error (throw_element_out_of_bounds);
//  - no pair (N <= 1) with p >= 1, or q < p: the element bounds error.
Matrix wexa_correlation(const Matrix& points, const Matrix& centroids, double conf_level);

}  // namespace wexa

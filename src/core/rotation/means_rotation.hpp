// Rotation whose first axes run between the means of given groups of units.
#pragma once

#include "foundations/matrix.hpp"
#include "rotation/svd_rotation.hpp"

#include <vector>

namespace wexa {

// Two groups of units, as 0-based row numbers of the points. An index may be
// listed more than once (the row then counts once per listing); the groups
// may overlap.
struct GroupPair {
  IndexVec a;
  IndexVec b;
};

// points: N x p, centred here column by column; group_pairs: k pairs.
//
// Returns a rotation of p axes: axis i < k, labelled "MR<i+1>", is the unit
// difference between the means of groups a and b of pair i (a minus b, up to
// the sign that the QR in orthogonal_svd gives it), taken on the centred
// points after the earlier axes have been deflated out of them, so the k axes
// are mutually orthogonal; their eigenvalues are 0. Axes k..p-1, labelled
// "SVD<k+1>".."SVD<p>", come from orthogonal_svd of the deflated points.
//
// Throws std::runtime_error "Unable to rotate without 2 groups." when there
// are no pairs; then, pair by pair in list order:
//   the selection bounds error (throw_selection_out_of_bounds) for an
//     index >= N;
//   Armadillo's std::logic_error for a mean of no rows taken as a row
//     vector, for an empty group while p >= 1;
//   std::runtime_error "group_pairs[<i>]: the two group means coincide on the
//     working data" when, for pair i < p, the length of the difference of the
//     means is at most 1e-12 times the largest absolute entry of the pair's
//     two group means on the centred points before any deflation, so that no
//     axis can be formed: two groups of the same rows, or a pair whose
//     difference lies in the span of earlier pairs (a repeated pair, for
//     instance) and leaves only rounding noise after deflation;
// and after the pairs, from orthogonal_svd:
//   Armadillo's std::out_of_range for a column span past the end when k > p;
//   std::invalid_argument "wexa_svd: input matrix must not contain NaN or Inf"
//     for NaN or Inf in points when k < p.
// Memory O(N p + p^2).
RotationResult means_rotation(const Matrix& points, const std::vector<GroupPair>& group_pairs);

// The same, centring and deflating `points` in place: a caller done with its
// matrix saves an N x p copy. Same results and errors.
RotationResult means_rotation(Matrix&& points, const std::vector<GroupPair>& group_pairs);

}  // namespace wexa

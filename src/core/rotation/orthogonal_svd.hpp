// Rotation onto named axes that are first orthonormalised, with the rest of
// the space filled from the data that lies outside them.
#pragma once

#include "foundations/matrix.hpp"
#include "rotation/svd_rotation.hpp"

namespace wexa {

// data: N x p; weights: p x k (one named axis per column); named_labels: k
// names.
//
// Returns a rotation of p axes: columns 0..k-1 are the first k columns of the
// full Householder QR of `weights` (each a named axis or its negative when the
// columns are already orthonormal; no sign rule), with eigenvalue 0 and the
// given labels; columns k..p-1, labelled "SVD<k+1>".."SVD<p>", are the SVD
// axes of data restricted to the orthogonal complement of the named block,
// with their eigenvalues s^2 / (N - 1) (divisor 1 when N < 2). k = 0 gives
// wexa_svd(data) unchanged; k = p makes no SVD and uses data only for its
// column count.
//
// Throws, in this order:
//   std::runtime_error "orthogonal_svd: data.n_cols must equal weights.n_rows";
//   std::runtime_error "orthogonal_svd: named_labels.size() must equal weights.n_cols";
//   std::invalid_argument "wexa_svd: input matrix must not contain NaN or Inf"
//     when 0 < k < p and weights holds NaN or Inf;
//   std::runtime_error "orthogonal_svd: the QR decomposition failed";
//   Armadillo's std::out_of_range for a column span past the end when k > p;
//   from wexa_svd (on data when k = 0, on the data in the complement when
//   0 < k < p): std::invalid_argument "wexa_svd: input matrix must not contain
//   NaN or Inf", std::runtime_error "wexa_svd: the singular value decomposition
//   did not converge".
// Memory O(N p + p^2).
RotationResult orthogonal_svd(const Matrix& data, const Matrix& weights, const StringList& named_labels);

}  // namespace wexa

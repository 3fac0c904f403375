// Completion of a rotation around named axes that the caller has already
// chosen: the named axes verbatim, the rest from the data they leave behind.
#pragma once

#include "foundations/matrix.hpp"
#include "rotation/svd_rotation.hpp"

namespace wexa {

// data: N x p; named_axes: p x k (one axis per column, each expected to have
// unit length; not required to be mutually orthogonal); named_labels: k names.
//
// Returns a rotation of p axes: columns 0..k-1 are the named axes bit for bit
// as passed, with eigenvalue 0 and the given labels; columns k..p-1, labelled
// "SVD<k+1>".."SVD<p>", are the right singular vectors of the parallel
// deflation data - data * A * A^T with their eigenvalues, where singular
// vectors of the deflated data's null space (eigenvalue at or below 1e-14 x
// the largest) are re-orthogonalised against everything placed before them
// and, if the SVD runs short, unit coordinate vectors finish the basis with
// eigenvalue 0. The result is orthonormal whenever the named axes are.
// k = 0 gives wexa_svd(data) unchanged.
//
// Throws, in this order:
//   std::runtime_error "complete_rotation: data.n_cols must equal named_axes.n_rows";
//   std::runtime_error "complete_rotation: named_labels.size() must equal named_axes.n_cols";
//   std::invalid_argument "wexa_svd: input matrix must not contain NaN or Inf"
//     when data (or, for k >= 1 and any N, named_axes) holds NaN or Inf;
//   std::runtime_error "wexa_svd: the singular value decomposition did not converge";
//   Armadillo's std::out_of_range for a column span past the end when k > p.
// Memory O(N p + p^2).
RotationResult complete_rotation(const Matrix& data, const Matrix& named_axes,
                                 const StringList& named_labels);

}  // namespace wexa

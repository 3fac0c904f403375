// The SVD rotation and the deflation that every other rotation builds on.
#pragma once

#include "foundations/matrix.hpp"

namespace wexa {

// The result of every rotation: p axes as the columns of `rotation` (p x p),
// their variance figures and their labels, all in the same order.
struct RotationResult {
  Matrix rotation;
  ColVec eigenvalues;
  StringList column_names;
};

// Right singular vectors of `points` (N x p) as a p x p rotation, in order of
// non-increasing singular value, with eigenvalues s_j^2 / (N - 1) (divisor 1
// when N < 2; zeros past min(N, p)) and names "SVD1".."SVDp". No sign rule:
// signs are those of LAPACK's divide-and-conquer SVD. Memory O(N p + p^2):
// the N x N left factor is never formed.
// Throws std::invalid_argument "wexa_svd: input matrix must not contain NaN or
// Inf" on a non-finite element, and std::runtime_error when the decomposition
// fails to converge.
RotationResult wexa_svd(const Matrix& points);

// The same, decomposing `points` in place: a caller done with its matrix
// saves the copy that LAPACK would otherwise need. Same results and errors.
RotationResult wexa_svd(Matrix&& points);

// data - (data * axis) * axis^T (N x p), the cheaper association whatever the
// shape. The axis is used as passed, not normalised. A length other than data.n_cols raises Armadillo's
// "matrix multiplication: incompatible matrix dimensions" logic error.
Matrix deflate(const Matrix& data, const ColVec& axis);

// deflate into data's own memory: the same values, without a fresh N x p
// matrix whose pages the system must first clear.
void deflate_in_place(Matrix& data, const ColVec& axis);

// data - (data * axes) * axes^T (N x p) for k axes at once (p x k, used as
// passed): the N x k coordinates first, then each column of the result in
// one pass, without an N x p temporary. A row count of axes other than
// data.n_cols raises Armadillo's "matrix multiplication" logic error.
Matrix deflate_all(const Matrix& data, const Matrix& axes);

// deflate on transposed storage: `lines` is p x N (column r is row r of the
// data) and so is the result. This is the layout of a row-major array, so a
// caller holding one needs no transposing copy either way. Large inputs are
// split over the available cores; the result does not depend on how.
// Throws std::logic_error with the same message as deflate on a length
// mismatch.
Matrix deflate_transposed(const Matrix& lines, const ColVec& axis);

// "<prefix><first>", "<prefix><first+1>", ... : `count` labels.
StringList numbered_labels(const char* prefix, arma::uword first, arma::uword count);

// The labels of a rotation onto named axes: the k named labels, then
// "SVD<k+1>".."SVD<p>" for the fill (nothing more when k >= p).
StringList named_then_fill_labels(const StringList& named_labels, arma::uword p);

}  // namespace wexa

#include "rotation/orthogonal_svd.hpp"

#include "foundations/blas_threads.hpp"
#include "foundations/finiteness.hpp"

#include <stdexcept>

namespace wexa {

RotationResult orthogonal_svd(const Matrix& data, const Matrix& weights, const StringList& named_labels) {
  const SerialBlas serial_blas;  // BLAS on this thread: see blas_threads.hpp
  const arma::uword p = data.n_cols;
  const arma::uword k = weights.n_cols;
  if (weights.n_rows != p) {
    throw std::runtime_error("orthogonal_svd: data.n_cols must equal weights.n_rows");
  }
  if (named_labels.size() != k) {
    throw std::runtime_error("orthogonal_svd: named_labels.size() must equal weights.n_cols");
  }
  if (k == 0) return wexa_svd(data);
  // The fill's SVD catches NaN in the weights, but not every infinity: the
  // QR can turn an infinite entry into a clean unit column, or a named column
  // of NaN that the complement never sees. Refused up front, whatever the
  // data.
  if (k < p) require_finite_input("wexa_svd", weights);

  // Full Householder QR without pivoting: Q is p x p, so its trailing
  // columns are an orthonormal basis of the complement of the named axes.
  Matrix q;
  Matrix r;
  if (!arma::qr(q, r, weights)) {
    throw std::runtime_error("orthogonal_svd: the QR decomposition failed");
  }

  RotationResult result;
  result.rotation.zeros(p, p);
  result.eigenvalues.zeros(p);
  // k > p fails here with the library's bounds error.
  result.rotation.cols(0, k - 1) = q.cols(0, k - 1);

  if (k < p) {
    const auto complement = q.cols(k, p - 1);
    const RotationResult fill = wexa_svd(Matrix(data * complement));
    result.rotation.cols(k, p - 1) = complement * fill.rotation;
    result.eigenvalues.subvec(k, p - 1) = fill.eigenvalues;
  }

  result.column_names = named_then_fill_labels(named_labels, p);
  return result;
}

}  // namespace wexa

#include "rotation/complete_rotation.hpp"

#include "foundations/blas_threads.hpp"
#include "foundations/finiteness.hpp"

#include <stdexcept>
#include <utility>

namespace wexa {

namespace {

// An SVD axis whose eigenvalue is at or below this fraction of the largest
// belongs to the deflated data's null space: its direction is arbitrary and
// may lean on the named axes, so it is re-orthogonalised before use.
constexpr double null_space_ratio = 1e-14;
// A re-orthogonalised candidate shorter than this carries no new direction
// and is dropped instead of being normalised into noise.
constexpr double drop_norm = 1e-8;
// A vector shorter than this after orthogonalisation adds nothing to the
// running basis (a repeated or dependent named axis, for instance).
constexpr double basis_norm = 1e-10;

// The rotation being filled, and the running orthonormal basis of every
// direction placed so far (its first basis_size columns).
struct Completion {
  Matrix rotation;
  ColVec eigenvalues;
  Matrix basis;
  arma::uword basis_size = 0;
  arma::uword named = 0;   // k, the columns before the fill
  arma::uword filled = 0;  // fill axes placed so far
};

arma::uword fill_wanted(const Completion& c) { return c.rotation.n_cols - c.named; }

// Classical Gram-Schmidt against the whole running basis at once, done twice
// so that one pass's cancellation error is removed by the second.
void remove_basis_components(const Completion& c, ColVec& v) {
  if (c.basis_size == 0) return;
  for (int pass = 0; pass < 2; ++pass) {
    const auto placed = c.basis.head_cols(c.basis_size);
    v = v - placed * (placed.t() * v);
  }
}

void extend_basis(Completion& c, ColVec v) {
  remove_basis_components(c, v);
  const double length = arma::norm(v);
  if (length > basis_norm && c.basis_size < c.basis.n_cols) {
    c.basis.col(c.basis_size) = v / length;
    ++c.basis_size;
  }
}

void place_axis(Completion& c, ColVec v, double value, bool orthogonalise) {
  if (c.filled >= fill_wanted(c)) return;
  if (orthogonalise) {
    remove_basis_components(c, v);
    const double length = arma::norm(v);
    if (length < drop_norm) return;
    v = v / length;
  }
  c.rotation.col(c.named + c.filled) = v;
  c.eigenvalues(c.named + c.filled) = value;
  ++c.filled;
  extend_basis(c, v);
}

void fill_from_singular_vectors(Completion& c, const RotationResult& svd) {
  const double threshold = svd.eigenvalues.is_empty() ? 0.0 : null_space_ratio * svd.eigenvalues.max();
  for (arma::uword i = 0; i < svd.rotation.n_cols && c.filled < fill_wanted(c); ++i) {
    const double value = svd.eigenvalues(i);
    place_axis(c, svd.rotation.col(i), value, threshold >= value);
  }
}

void fill_from_unit_vectors(Completion& c) {
  const arma::uword p = c.rotation.n_rows;
  for (arma::uword i = 0; i < p && c.filled < fill_wanted(c); ++i) {
    ColVec unit(p, arma::fill::zeros);
    unit(i) = 1.0;
    place_axis(c, unit, 0.0, true);
  }
}

}  // namespace

RotationResult complete_rotation(const Matrix& data, const Matrix& named_axes,
                                 const StringList& named_labels) {
  const SerialBlas serial_blas;  // BLAS on this thread: see blas_threads.hpp
  const arma::uword p = data.n_cols;
  const arma::uword k = named_axes.n_cols;
  if (named_axes.n_rows != p) {
    throw std::runtime_error("complete_rotation: data.n_cols must equal named_axes.n_rows");
  }
  if (named_labels.size() != k) {
    throw std::runtime_error("complete_rotation: named_labels.size() must equal named_axes.n_cols");
  }
  if (k == 0) return wexa_svd(data);
  // Non-finite named axes reach the SVD's check through the deflated data,
  // but only when there is a row to carry them: with no units the deflation
  // is empty. Checked here so that every row count reports them alike.
  require_finite_input("wexa_svd", named_axes);

  // Parallel deflation: every projection comes off the original data. The
  // N x k coordinates come first: the library's own choice for a three-factor
  // product would form the p x p matrix A A^T and multiply the data by it.
  const RotationResult svd = wexa_svd(deflate_all(data, named_axes));

  Completion c;
  c.rotation.zeros(p, p);
  c.eigenvalues.zeros(p);
  c.named = k;
  // k > p fails here with the library's bounds error.
  c.rotation.cols(0, k - 1) = named_axes;

  if (k < p) {
    c.basis.zeros(p, p);
    for (arma::uword i = 0; i < k; ++i) extend_basis(c, named_axes.col(i));
    fill_from_singular_vectors(c, svd);
    fill_from_unit_vectors(c);
  }

  RotationResult result;
  result.rotation = std::move(c.rotation);
  result.eigenvalues = std::move(c.eigenvalues);
  result.column_names = named_then_fill_labels(named_labels, p);
  return result;
}

}  // namespace wexa

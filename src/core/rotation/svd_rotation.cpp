#include "rotation/svd_rotation.hpp"

#include "foundations/validation.hpp"

#include <stdexcept>
#include <string>

namespace wexa {

namespace {

// s and V of the full divide-and-conquer decomposition. With N >= p the
// economical call (dgesdd, JOBZ='S') returns the same s and V as the full one
// without the N x N left factor; with N < p only the full call has the
// p - N null-space columns of V, and its U is merely N x N.
bool right_singular_vectors(const Matrix& points, ColVec& s, Matrix& v) {
  Matrix u;
  if (points.n_rows >= points.n_cols) {
    return arma::svd_econ(u, s, v, points, "both", "dc");
  }
  return arma::svd(u, s, v, points, "dc");
}

}  // namespace

StringList numbered_labels(const char* prefix, arma::uword first, arma::uword count) {
  StringList names;
  names.reserve(count);
  for (arma::uword j = 0; j < count; ++j) names.push_back(prefix + std::to_string(first + j));
  return names;
}

StringList named_then_fill_labels(const StringList& named_labels, arma::uword p) {
  StringList names = named_labels;
  const arma::uword k = named_labels.size();
  if (k < p) {
    const StringList fill = numbered_labels("SVD", k + 1, p - k);
    names.insert(names.end(), fill.begin(), fill.end());
  }
  return names;
}

RotationResult wexa_svd(const Matrix& points) {
  require_finite_input("wexa_svd", points);
  const arma::uword n = points.n_rows;
  const arma::uword p = points.n_cols;

  RotationResult result;
  ColVec s;
  if (!right_singular_vectors(points, s, result.rotation)) {
    throw std::runtime_error("wexa_svd: the singular value decomposition did not converge");
  }

  const double divisor = n >= 2 ? static_cast<double>(n - 1) : 1.0;
  result.eigenvalues.zeros(p);
  const arma::uword k = std::min<arma::uword>(p, s.n_elem);
  for (arma::uword j = 0; j < k; ++j) result.eigenvalues(j) = s(j) * s(j) / divisor;

  result.column_names = numbered_labels("SVD", 1, p);
  return result;
}

Matrix deflate(const Matrix& data, const ColVec& axis) {
  return data - data * axis * axis.t();
}

}  // namespace wexa

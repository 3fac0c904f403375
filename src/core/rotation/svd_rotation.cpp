#include "rotation/svd_rotation.hpp"

#include "foundations/blas_threads.hpp"
#include "foundations/empty_shapes.hpp"
#include "foundations/errors.hpp"
#include "foundations/finiteness.hpp"
#include "foundations/memory.hpp"
#include "foundations/parallel.hpp"
#include "foundations/vector_clones.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

// The row kernel of deflate is also compiled for wider vectors, picked at load
// time; without contraction into fused multiply-adds every version gives the
// same bits.

namespace wexa {

namespace {

// value as LAPACK's integer, or Armadillo's error for a size it cannot hold
// (Armadillo itself would form the workspace size in that integer and
// overflow it).
arma::blas_int lapack_int(std::uint64_t value) {
  if (value > static_cast<std::uint64_t>(std::numeric_limits<arma::blas_int>::max())) throw_too_large_for_lapack();
  return static_cast<arma::blas_int>(value);
}

// s and V of a (m x n, m >= n >= 1) by dgesdd with JOBZ='S', overwriting a.
// The workspace is sized as the library's own economical call sizes it (its
// documented minimum, raised to LAPACK's suggestion from 1024 elements on),
// so the blocking and therefore every bit is that of arma::svd_econ(..., "dc").
// The call is made here rather than through svd_econ because that copies its
// input and fills a left factor in fresh small pages: together 40% on top of
// the routine itself. The left factor is written by LAPACK and then dropped.
bool economical_right_singular_vectors(Matrix& a, ColVec& s, Matrix& v) {
  const std::uint64_t m64 = a.n_rows;
  const std::uint64_t n64 = a.n_cols;
  char jobz = 'S';
  arma::blas_int m = lapack_int(m64);
  arma::blas_int n = lapack_int(n64);
  arma::blas_int lda = m;
  arma::blas_int ldu = m;
  arma::blas_int ldvt = n;
  const std::uint64_t lwork1 = 3 * n64 * n64 + std::max<std::uint64_t>(m64, 4 * n64 * n64 + 4 * n64);
  const std::uint64_t lwork2 = 4 * n64 * n64 + 6 * n64 + m64;
  arma::blas_int lwork = lapack_int(std::max(lwork1, lwork2));
  arma::blas_int info = 0;

  s.set_size(a.n_cols);
  Matrix u = matrix_for_overwrite(a.n_rows, a.n_cols);
  Matrix vt(a.n_cols, a.n_cols, arma::fill::none);
  std::vector<arma::blas_int> iwork(8 * a.n_cols);
  if (a.n_elem >= 1024) {
    double query[2] = {0.0, 0.0};
    arma::blas_int ask = -1;
    arma::lapack::gesdd<double>(&jobz, &m, &n, a.memptr(), &lda, s.memptr(), u.memptr(), &ldu, vt.memptr(), &ldvt,
                                query, &ask, iwork.data(), &info);
    if (info != 0) return false;
    if (query[0] > static_cast<double>(lwork)) {
      if (query[0] > static_cast<double>(std::numeric_limits<arma::blas_int>::max())) throw_too_large_for_lapack();
      lwork = static_cast<arma::blas_int>(query[0]);
    }
  }
  std::vector<double> work(static_cast<std::size_t>(lwork));
  arma::lapack::gesdd<double>(&jobz, &m, &n, a.memptr(), &lda, s.memptr(), u.memptr(), &ldu, vt.memptr(), &ldvt,
                              work.data(), &lwork, iwork.data(), &info);
  if (info != 0) return false;
  v = transposed(vt);
  return true;
}

// Whether dgesdd, given a (m x n), first factors it as Q R: from m >= 11 n / 6
// on (its own crossover), and only where it would not first scale a (the
// largest magnitude within its safe range).
bool decomposed_through_qr(const Matrix& a) {
  if (a.n_cols == 0 || a.n_rows < (a.n_cols * 11) / 6) return false;
  const double small = std::sqrt(std::numeric_limits<double>::min()) / (std::numeric_limits<double>::epsilon() / 2);
  const double largest = arma::abs(a).max();
  return largest >= small && largest <= 1.0 / small;
}

// s and V of a tall a (decomposed_through_qr) by the steps dgesdd takes for
// it, less the ones that only form the left factor: R of a = Q R by
// dgeqrf, then the decomposition of R (square, which dgesdd bidiagonalises
// as it does the R of its own factoring). dgesdd would also form Q
// (dorgqr) and multiply it by R's left factor: two thirds of its work at
// 40,000 x 190, for a factor that is dropped. Overwrites a.
bool tall_right_singular_vectors(Matrix& a, ColVec& s, Matrix& v) {
  const arma::uword n_cols = a.n_cols;
  arma::blas_int m = lapack_int(a.n_rows);
  arma::blas_int n = lapack_int(n_cols);
  arma::blas_int lda = m;
  arma::blas_int info = 0;
  ColVec tau(n_cols);
  double query = 0.0;
  arma::blas_int ask = -1;
  arma::lapack::geqrf<double>(&m, &n, a.memptr(), &lda, tau.memptr(), &query, &ask, &info);
  if (info != 0) return false;
  if (query > static_cast<double>(std::numeric_limits<arma::blas_int>::max())) throw_too_large_for_lapack();
  arma::blas_int lwork = std::max<arma::blas_int>(static_cast<arma::blas_int>(query), n);
  std::vector<double> work(static_cast<std::size_t>(lwork));
  arma::lapack::geqrf<double>(&m, &n, a.memptr(), &lda, tau.memptr(), work.data(), &lwork, &info);
  if (info != 0) return false;
  Matrix r(n_cols, n_cols, arma::fill::zeros);
  for (arma::uword j = 0; j < n_cols; ++j) std::copy(a.colptr(j), a.colptr(j) + j + 1, r.colptr(j));
  return economical_right_singular_vectors(r, s, v);
}

// s and V of the full divide-and-conquer decomposition, overwriting points.
// With N >= p the economical call returns the same s and V as the full one
// without the N x N left factor; with N < p only the full call has the
// p - N null-space columns of V, and its U is merely N x N.
bool right_singular_vectors(Matrix& points, ColVec& s, Matrix& v) {
  if (decomposed_through_qr(points)) return tall_right_singular_vectors(points, s, v);
  if (points.n_rows >= points.n_cols && !points.is_empty()) {
    return economical_right_singular_vectors(points, s, v);
  }
  Matrix u;
  if (points.n_rows >= points.n_cols) return arma::svd_econ(u, s, v, points, "both", "dc");
  return arma::svd(u, s, v, points, "dc");
}

// One row: out = x - (x . a) a. The dot product runs in eight interleaved
// partial sums, added in a fixed order, so that it vectorises while every
// build and processor gives the same bits.
WEXA_VECTOR_CLONES void deflate_row(const double* __restrict x, const double* __restrict a, double* __restrict out,
                                     arma::uword p) {
  constexpr arma::uword lanes = 8;
  double partial[lanes] = {0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0};
  const arma::uword whole = p - p % lanes;
  for (arma::uword j = 0; j < whole; j += lanes) {
    for (arma::uword t = 0; t < lanes; ++t) partial[t] += x[j + t] * a[j + t];
  }
  double along = ((partial[0] + partial[4]) + (partial[1] + partial[5])) +
                 ((partial[2] + partial[6]) + (partial[3] + partial[7]));
  for (arma::uword j = whole; j < p; ++j) along += x[j] * a[j];
  for (arma::uword j = 0; j < p; ++j) out[j] = x[j] - along * a[j];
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

RotationResult wexa_svd(const Matrix& points) { return wexa_svd(Matrix(points)); }

RotationResult wexa_svd(Matrix&& points) {
  const SerialBlas serial_blas;  // BLAS on this thread: see blas_threads.hpp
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

namespace {

// out = data - along * axis^T, column by column; out may be data itself
// (each element is read before it is written).
void subtract_components(const Matrix& data, const ColVec& along, const ColVec& axis, Matrix& out) {
  for (arma::uword j = 0; j < data.n_cols; ++j) {
    const double a = axis(j);
    const double* x = data.colptr(j);
    const double* d = along.memptr();
    double* o = out.colptr(j);
    for (arma::uword i = 0; i < data.n_rows; ++i) o[i] = x[i] - d[i] * a;
  }
}

}  // namespace

Matrix deflate(const Matrix& data, const ColVec& axis) {
  // (data * axis) * axis^T: one product of N entries and one pass for the
  // subtraction, never the p x p matrix axis * axis^T.
  const ColVec along = data * axis;  // the library's size check and message
  Matrix out = matrix_for_overwrite(data.n_rows, data.n_cols);
  if (out.is_empty()) return out;
  subtract_components(data, along, axis, out);
  return out;
}

void deflate_in_place(Matrix& data, const ColVec& axis) {
  const ColVec along = data * axis;
  if (data.is_empty()) return;
  subtract_components(data, along, axis, data);
}

Matrix deflate_all(const Matrix& data, const Matrix& axes) {
  const Matrix along = data * axes;  // the library's size check and message
  Matrix out = matrix_for_overwrite(data.n_rows, data.n_cols);
  if (out.is_empty()) return out;
  const arma::uword k = axes.n_cols;
  for (arma::uword j = 0; j < data.n_cols; ++j) {
    const double* x = data.colptr(j);
    double* o = out.colptr(j);
    if (k == 0) {
      std::copy(x, x + data.n_rows, o);
      continue;
    }
    // The component along every axis is summed before it is taken off, as
    // the product (data * axes) * axes^T sums it.
    const double first = axes(j, 0);
    const double* d0 = along.colptr(0);
    for (arma::uword i = 0; i < data.n_rows; ++i) o[i] = d0[i] * first;
    for (arma::uword l = 1; l < k; ++l) {
      const double a = axes(j, l);
      const double* d = along.colptr(l);
      for (arma::uword i = 0; i < data.n_rows; ++i) o[i] += d[i] * a;
    }
    for (arma::uword i = 0; i < data.n_rows; ++i) o[i] = x[i] - o[i];
  }
  return out;
}

Matrix deflate_transposed(const Matrix& lines, const ColVec& axis) {
  const arma::uword p = lines.n_rows;
  const arma::uword n = lines.n_cols;
  if (axis.n_elem != p) {
    // The library's own check on data * axis.
    throw_incompatible_dimensions("matrix multiplication", n, p, axis.n_elem, 1);
  }
  Matrix out = matrix_for_overwrite(p, n);
  if (out.is_empty()) return out;
  // Every row is read once and written once, from and to memory that is
  // contiguous per row; rows are independent, so any split of them over the
  // cores gives the same bits.
  const std::uint64_t rows_per_thread_at_least = std::max<std::uint64_t>(1, (std::uint64_t{1} << 16) / p);
  parallel_ranges(n, rows_per_thread_at_least, [&](std::uint64_t begin, std::uint64_t end) {
    for (std::uint64_t r = begin; r < end; ++r) deflate_row(lines.colptr(r), axis.memptr(), out.colptr(r), p);
  });
  return out;
}

}  // namespace wexa

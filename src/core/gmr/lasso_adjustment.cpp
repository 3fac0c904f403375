#include "gmr/lasso_adjustment.hpp"

#include "foundations/counts.hpp"
#include "foundations/errors.hpp"
#include "foundations/finiteness.hpp"
#include "foundations/memory.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <unordered_map>

namespace wexa {

namespace {

constexpr double smallest_sd = 1e-12;
constexpr double smallest_lambda_max = 1e-12;
// Relative pivot tolerance of the least-squares solves, as in the profiling.
constexpr double cholesky_tolerance = 1e-10;
constexpr double coarse_tol = 0.001;
constexpr double fine_tol = 1e-7;
constexpr int max_sweeps = 1000;
// The coarse pass keeps the smallest penalty within this factor of the best error.
constexpr double near_best_factor = 1.05;

// FNV-1a over the bit patterns, with -0.0 folded into +0.0 since the
// duplicate test compares with ==.
std::uint64_t column_hash(const double* values, arma::uword n) {
  std::uint64_t h = 14695981039346656037ULL;
  for (arma::uword i = 0; i < n; ++i) {
    std::uint64_t bits = 0;
    if (values[i] != 0.0) std::memcpy(&bits, &values[i], sizeof bits);
    for (int b = 0; b < 8; ++b) {
      h ^= (bits >> (8 * b)) & 0xffU;
      h *= 1099511628211ULL;
    }
  }
  return h;
}

bool is_constant(const double* values, arma::uword n) {
  for (arma::uword i = 1; i < n; ++i) {
    if (!(values[i] == values[0])) return false;
  }
  return true;
}

bool equal_columns(const double* a, const double* b, arma::uword n) {
  for (arma::uword i = 0; i < n; ++i) {
    if (!(a[i] == b[i])) return false;
  }
  return true;
}

// Ascending penalty order; a NaN mask entry sorts last so that the order
// stays a strict weak ordering whatever the mask holds.
bool walks_before(double a, double b) {
  if (std::isnan(a)) return false;
  if (std::isnan(b)) return true;
  return a < b;
}

IndexVec rows_of_fold(arma::uword n, arma::uword k, arma::uword f) {
  const arma::uword count = f < n ? (n - f + k - 1) / k : 0;
  IndexVec rows(count);
  for (arma::uword t = 0; t < count; ++t) rows(t) = f + t * k;
  return rows;
}

void split_sparse_dense(const Matrix& raw, IndexVec& sparse, IndexVec& dense) {
  const arma::uword n = raw.n_rows;
  std::vector<arma::uword> s;
  std::vector<arma::uword> d;
  for (arma::uword j = 0; j < raw.n_cols; ++j) {
    const double* col = raw.colptr(j);
    arma::uword nonzero = 0;
    for (arma::uword i = 0; i < n; ++i) nonzero += (col[i] != 0.0) ? 1 : 0;
    // Dense when more than a quarter of the rows are non-zero (4 * count > n).
    if (nonzero > n / 4) {
      d.push_back(j);
    } else {
      s.push_back(j);
    }
  }
  sparse = arma::conv_to<IndexVec>::from(s);
  dense = arma::conv_to<IndexVec>::from(d);
}

// The search keeps four doubles per penalty (the path, its exponent
// before exp, the two error vectors). A path whose vectors could never be
// held in this machine's memory is refused up front as a MemoryError,
// instead of being handed to the allocator, which may overcommit and leave
// the process to be killed once the pages are touched.
void require_path_fits_in_memory(arma::uword n_lambda) {
  const std::uint64_t bytes = checked_product("lasso_target_fit", n_lambda, 4 * sizeof(double));
  if (exceeds_physical_memory(bytes)) throw SizeTooLarge("lasso_target_fit: requested size is too large");
}

// Buffers of the test-fold prediction, sized once per fold.
struct PredictionBuffers {
  std::vector<arma::uword> rows;  // non-zero rows of the coefficients
  Matrix z_cols;                  // capacity n_test x q
  Matrix b_rows;                  // capacity q x d
  Matrix prediction;              // n_test x d
};

// prediction = z_test * b, leaving out the rows of b that are entirely zero
// (and the matching columns of z_test), which contribute nothing.
void predict_test_rows(const Matrix& z_test, const Matrix& b, PredictionBuffers& buf) {
  const arma::uword n_test = z_test.n_rows;
  const arma::uword q = b.n_rows;
  const arma::uword d = b.n_cols;
  buf.rows.clear();
  for (arma::uword j = 0; j < q; ++j) {
    for (arma::uword c = 0; c < d; ++c) {
      if (b.at(j, c) != 0.0) {
        buf.rows.push_back(j);
        break;
      }
    }
  }
  const arma::uword k = buf.rows.size();
  if (k == q) {
    buf.prediction = z_test * b;
    return;
  }
  if (k == 0) {
    buf.prediction.zeros(n_test, d);
    return;
  }
  double* zc = buf.z_cols.memptr();
  double* br = buf.b_rows.memptr();
  for (arma::uword t = 0; t < k; ++t) std::copy_n(z_test.colptr(buf.rows[t]), n_test, zc + t * n_test);
  for (arma::uword c = 0; c < d; ++c) {
    for (arma::uword t = 0; t < k; ++t) br[t + c * k] = b.at(buf.rows[t], c);
  }
  // Views over the leading parts of the buffers: nothing is allocated.
  const Matrix z_view(zc, n_test, k, /*copy_aux_mem=*/false, /*strict=*/true);
  const Matrix b_view(br, k, d, /*copy_aux_mem=*/false, /*strict=*/true);
  buf.prediction = z_view * b_view;
}

}  // namespace

void check_lasso_settings(int n_lambda, double lasso_eps) {
  if (n_lambda < 1) throw std::invalid_argument("lasso_target_fit: n_lambda must be >= 1");
  if (!is_finite_value(lasso_eps) || !(lasso_eps > 0.0)) {
    throw std::invalid_argument("lasso_target_fit: lasso_eps must be finite and > 0");
  }
}

arma::uword lasso_fold_count(arma::uword n, int k_folds) {
  // In 64 bits: the same value as the 32-bit rule wherever n / 2 fits.
  const std::int64_t half = static_cast<std::int64_t>(std::min<arma::uword>(n / 2, INT32_MAX));
  return static_cast<arma::uword>(std::max<std::int64_t>(2, std::min<std::int64_t>(k_folds, half)));
}

IndexVec screen_columns(const Matrix& x, const ColVec& penalty_mask) {
  const arma::uword n = x.n_rows;
  const arma::uword p = x.n_cols;
  std::vector<double> mask(p);
  for (arma::uword j = 0; j < p; ++j) mask[j] = penalty_mask(j);
  std::vector<arma::uword> walk(p);
  for (arma::uword j = 0; j < p; ++j) walk[j] = j;
  std::stable_sort(walk.begin(), walk.end(),
                   [&mask](arma::uword a, arma::uword b) { return walks_before(mask[a], mask[b]); });

  std::vector<arma::uword> kept;
  if (n > 1) {
    std::unordered_map<std::uint64_t, std::vector<arma::uword>> buckets;
    for (const arma::uword j : walk) {
      const double* col = x.colptr(j);
      if (is_constant(col, n)) continue;
      std::vector<arma::uword>& bucket = buckets[column_hash(col, n)];
      const bool duplicate = std::any_of(bucket.begin(), bucket.end(), [&](arma::uword other) {
        return equal_columns(col, x.colptr(other), n);
      });
      if (duplicate) continue;
      bucket.push_back(j);
      kept.push_back(j);
    }
  }
  std::sort(kept.begin(), kept.end());
  return arma::conv_to<IndexVec>::from(kept);
}

double lasso_lambda_max(const Matrix& z, const Matrix& y, const ColVec& pf) {
  const double n = static_cast<double>(z.n_rows);
  double lambda_max = 0.0;
  for (arma::uword j = 0; j < pf.n_elem; ++j) {
    if (pf(j) < unpenalized_below) continue;
    for (arma::uword c = 0; c < y.n_cols; ++c) {
      const double term = std::fabs(arma::dot(z.col(j), y.col(c))) / n;
      // std::max would pass over a NaN term and let the non-finite column
      // vanish from the fit; once NaN, the maximum stays NaN.
      if (std::isnan(term) || term > lambda_max) lambda_max = term;
    }
  }
  return lambda_max;
}

ColVec lasso_lambda_path(double lambda_max, double lasso_eps, int n_lambda) {
  // A negative count becomes a huge unsigned size, refused below.
  const arma::uword count = static_cast<arma::uword>(static_cast<std::int64_t>(n_lambda));
  require_path_fits_in_memory(count);
  // A tiny (or huge) lasso_eps can take the product out of range, and the
  // logarithm of 0 or infinity would turn the whole path into NaN; the sum of
  // the two logarithms is the same end point without the overflow.
  const double smallest = lambda_max * lasso_eps;
  const double log_smallest = (smallest > 0.0 && is_finite_value(smallest))
                                  ? std::log(smallest)
                                  : std::log(lambda_max) + std::log(lasso_eps);
  return arma::exp(arma::linspace<ColVec>(std::log(lambda_max), log_smallest, count));
}

bool lasso_search_needed(const LassoSearch& s) {
  return is_finite_value(s.lambda_max) && s.lambda_max >= smallest_lambda_max;
}

std::optional<LassoSearch> prepare_lasso_search(const Matrix& x, const Matrix& v, const ColVec& penalty_mask,
                                                int n_lambda, int k_folds, double lasso_eps) {
  const arma::uword n = x.n_rows;
  LassoSearch s;
  s.n_folds = lasso_fold_count(n, k_folds);
  s.kept = screen_columns(x, penalty_mask);
  if (s.kept.is_empty()) return std::nullopt;

  s.raw = x.cols(s.kept);
  s.penalty_factor = penalty_mask.elem(s.kept);
  s.mean = arma::mean(s.raw, 0);
  s.sd = arma::stddev(s.raw, 0, 0);
  s.sd.transform([](double sd) { return sd < smallest_sd ? 1.0 : sd; });
  s.z = s.raw;
  s.z.each_row() -= s.mean;
  s.z.each_row() /= s.sd;
  s.y = v;
  s.y.each_row() -= arma::mean(v, 0);

  s.lambda_max = lasso_lambda_max(s.z, s.y, s.penalty_factor);
  if (lasso_search_needed(s)) s.lambdas = lasso_lambda_path(s.lambda_max, lasso_eps, n_lambda);

  split_sparse_dense(s.raw, s.sparse, s.dense);
  s.gram = standardized_gram(s.raw, s.z, s.mean, s.sd, s.sparse, s.dense, arma::regspace<IndexVec>(0, n - 1));
  s.cross = s.z.t() * s.y;
  return s;
}

std::vector<CvFold> prepare_cv_folds(const LassoSearch& s) {
  const arma::uword n = s.z.n_rows;
  std::vector<CvFold> folds(s.n_folds);
  for (arma::uword f = 0; f < s.n_folds; ++f) {
    CvFold& fold = folds[f];
    fold.test = rows_of_fold(n, s.n_folds, f);
    fold.z_test = s.z.rows(fold.test);
    fold.y_test = s.y.rows(fold.test);
    const Matrix gram_train = s.gram - standardized_gram(s.raw, s.z, s.mean, s.sd, s.sparse, s.dense, fold.test);
    const Matrix cross_train = s.cross - fold.z_test.t() * fold.y_test;
    // Standardisation and centring stay those of all rows: the training
    // fit has no intercept of its own.
    fold.training = profile_unpenalized(gram_train, cross_train, s.penalty_factor,
                                        static_cast<double>(n - fold.test.n_elem));
  }
  return folds;
}

ColVec lasso_cv_errors(const LassoSearch& s, const std::vector<CvFold>& folds, double tol, arma::uword last) {
  const arma::uword q = s.z.n_cols;
  const arma::uword d = s.y.n_cols;
  ColVec cv(s.lambdas.n_elem, arma::fill::zeros);
  LassoWorkspace workspace;
  Matrix coefficients;
  PredictionBuffers buf;
  for (const CvFold& fold : folds) {
    const double cells = static_cast<double>(fold.test.n_elem * d);
    buf.z_cols.set_size(fold.test.n_elem, q);
    buf.b_rows.set_size(q, d);
    Matrix warm(fold.training.penalized.n_elem, d, arma::fill::zeros);
    for (arma::uword j = 0; j <= last; ++j) {
      lasso_fit_into(fold.training, q, s.lambdas(j), warm, tol, max_sweeps, workspace, coefficients);
      predict_test_rows(fold.z_test, coefficients, buf);
      cv(j) += arma::accu(arma::square(fold.y_test - buf.prediction)) / cells;
    }
  }
  return cv / static_cast<double>(folds.size());
}

arma::uword coarse_best_index(const ColVec& cv) {
  bool any = false;
  double smallest = 0.0;
  for (const double e : cv) {
    if (std::isnan(e)) continue;
    if (!any || e < smallest) smallest = e;
    any = true;
  }
  if (!any) return 0;
  for (arma::uword i = cv.n_elem; i-- > 0;) {
    if (near_best_factor * smallest >= cv(i)) return i;
  }
  return 0;
}

arma::uword selected_index(const ColVec& cv, arma::uword last) {
  arma::uword sel = 0;
  bool any = false;
  for (arma::uword i = 0; i <= last; ++i) {
    const double e = cv(i);
    if (std::isnan(e)) continue;
    if (!any || e < cv(sel)) sel = i;
    any = true;
  }
  return sel;
}

Matrix lasso_final_fit(const LassoSearch& s, arma::uword sel) {
  const ProfiledLasso full = profile_unpenalized(s.gram, s.cross, s.penalty_factor, static_cast<double>(s.z.n_rows));
  Matrix warm(full.penalized.n_elem, s.y.n_cols, arma::fill::zeros);
  LassoWorkspace workspace;
  Matrix coefficients;
  for (arma::uword i = 0; i <= sel; ++i) {
    lasso_fit_into(full, s.z.n_cols, s.lambdas(i), warm, fine_tol, max_sweeps, workspace, coefficients);
  }
  return coefficients;
}

Matrix unpenalized_fit(const LassoSearch& s) {
  const IndexVec unpenalized = arma::find(s.penalty_factor < unpenalized_below);
  Matrix b(s.z.n_cols, s.y.n_cols, arma::fill::zeros);
  if (!unpenalized.is_empty()) {
    b.rows(unpenalized) = pivoted_cholesky_solve(s.gram(unpenalized, unpenalized), s.cross.rows(unpenalized),
                                                 cholesky_tolerance);
  }
  return b;
}

Matrix lasso_target_fit(const Matrix& x, const Matrix& v, const IndexVec& target_cols, const ColVec& penalty_mask,
                        int n_lambda, int k_folds, double lasso_eps) {
  check_lasso_settings(n_lambda, lasso_eps);
  const std::optional<LassoSearch> search = prepare_lasso_search(x, v, penalty_mask, n_lambda, k_folds, lasso_eps);
  if (!search) return Matrix(x.n_rows, v.n_cols, arma::fill::zeros);
  // A NaN or infinity among the covariates or the points: no penalty can be
  // chosen, and a finite answer would hide the bad value from the caller.
  if (!is_finite_value(search->lambda_max)) return Matrix(x.n_rows, v.n_cols, arma::fill::value(arma::datum::nan));

  Matrix b;
  if (lasso_search_needed(*search)) {
    const std::vector<CvFold> folds = prepare_cv_folds(*search);
    const ColVec coarse = lasso_cv_errors(*search, folds, coarse_tol, search->lambdas.n_elem - 1);
    const arma::uword best = coarse_best_index(coarse);
    const ColVec fine = lasso_cv_errors(*search, folds, fine_tol, best);
    const arma::uword sel = selected_index(fine, best);
    b = lasso_final_fit(*search, sel);
  } else {
    // No penalised covariate can enter the model (none kept, or none
    // correlated with the points): what remains is the target's own
    // least-squares fit, as when the model has no covariates at all.
    b = unpenalized_fit(*search);
  }
  b.each_col() /= search->sd.t();  // back to the units of x
  Matrix e(x.n_cols, v.n_cols, arma::fill::zeros);
  e.rows(search->kept) = b;
  return x.cols(target_cols) * e.rows(target_cols);
}

}  // namespace wexa

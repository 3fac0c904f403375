// Benchmark-only entry points, loaded with ctypes by bench_gmr.py: the
// Lasso path engine on a given Gram form, and the stages of the
// cross-validated adjustment with their wall-clock times. Not part of the
// module; built only together with the tests.
#include "foundations/blas_threads.hpp"
#include "gmr/lasso_adjustment.hpp"
#include "gmr/profiled_lasso.hpp"

#include <chrono>
#include <exception>
#include <vector>

namespace {

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

extern "C" {

// gram: p x p, cross: p x d (column-major), every predictor penalised with
// factor 1. Fits the warm-started path lambdas[0 .. n_lambda-1] and writes
// the p x d coefficients of penalty l at coefs + l * p * d. Returns 0, or
// -1 after an exception.
int wexa_bench_lasso_path(const double* gram, const double* cross, long long p, long long d, double n_obs,
                          const double* lambdas, long long n_lambda, double tol, int max_sweeps, double* coefs) {
  try {
    // As generalized_means_rotation runs it: BLAS on this thread.
    const wexa::SerialBlas serial_blas;
    const arma::uword q = static_cast<arma::uword>(p);
    const arma::uword m = static_cast<arma::uword>(d);
    const arma::mat g(gram, q, q);
    const arma::mat c(cross, q, m);
    const wexa::ProfiledLasso problem = wexa::profile_unpenalized(g, c, arma::ones(q), n_obs);
    arma::mat warm(q, m, arma::fill::zeros);
    wexa::LassoWorkspace workspace;
    arma::mat b;
    for (long long l = 0; l < n_lambda; ++l) {
      wexa::lasso_fit_into(problem, q, lambdas[l], warm, tol, max_sweeps, workspace, b);
      std::copy(b.memptr(), b.memptr() + b.n_elem, coefs + l * p * d);
    }
    return 0;
  } catch (const std::exception&) {
    return -1;
  }
}

// x: n x p, v: n x d (column-major), the first n_target columns of x are the
// target columns. Runs the adjustment stage by stage and writes the seconds
// of: search preparation (screening, standardisation, full Gram form), fold
// preparation (test Gram matrices and profiling), coarse pass, fine pass,
// final fit. Returns the selected path index, or -1 after an exception or
// when no search was needed.
long long wexa_bench_lasso_stages(const double* x, const double* v, long long n, long long p, long long d,
                                  long long n_target, int n_lambda, int k_folds, double lasso_eps,
                                  double* seconds) {
  try {
    const wexa::SerialBlas serial_blas;
    const arma::mat xm(x, static_cast<arma::uword>(n), static_cast<arma::uword>(p));
    const arma::mat vm(v, static_cast<arma::uword>(n), static_cast<arma::uword>(d));
    arma::vec mask(static_cast<arma::uword>(p), arma::fill::ones);
    mask.head(static_cast<arma::uword>(n_target)).zeros();

    auto t = std::chrono::steady_clock::now();
    const auto search = wexa::prepare_lasso_search(xm, vm, mask, n_lambda, k_folds, lasso_eps);
    seconds[0] = seconds_since(t);
    if (!search) return -1;
    t = std::chrono::steady_clock::now();
    const std::vector<wexa::CvFold> folds = wexa::prepare_cv_folds(*search);
    seconds[1] = seconds_since(t);
    t = std::chrono::steady_clock::now();
    const arma::vec coarse = wexa::lasso_cv_errors(*search, folds, 0.001, search->lambdas.n_elem - 1);
    const arma::uword best = wexa::coarse_best_index(coarse);
    seconds[2] = seconds_since(t);
    t = std::chrono::steady_clock::now();
    const arma::vec fine = wexa::lasso_cv_errors(*search, folds, 1e-7, best);
    const arma::uword sel = wexa::selected_index(fine, best);
    seconds[3] = seconds_since(t);
    t = std::chrono::steady_clock::now();
    const arma::mat b = wexa::lasso_final_fit(*search, sel);
    seconds[4] = seconds_since(t);
    return static_cast<long long>(sel);
  } catch (const std::exception&) {
    return -1;
  }
}

}  // extern "C"

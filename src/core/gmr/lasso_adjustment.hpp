// Lasso covariate adjustment: the centred points are regressed on the
// standardised model-matrix columns (one Lasso per point dimension, one
// shared penalty), with target columns unpenalised and covariates penalised.
// The penalty is chosen by deterministic k-fold cross-validation along a
// logarithmic path (row i is in fold i mod k), the model is refitted on all
// rows, and the part of the points explained by the target columns alone is
// returned. No randomness anywhere.
#pragma once

#include "foundations/matrix.hpp"
#include "gmr/profiled_lasso.hpp"

#include <optional>
#include <vector>

namespace wexa {

// Working values of one cross-validated search, made once and then only read.
struct LassoSearch {
  arma::uword n_folds = 0;  // k
  IndexVec kept;            // kept columns of x, ascending
  Matrix raw;               // x(:, kept), n x q
  Matrix z;                 // raw standardised with mean and sd
  RowVec mean;              // column means of raw
  RowVec sd;                // column standard deviations (n - 1), < 1e-12 replaced by 1
  ColVec penalty_factor;    // penalty_mask(kept)
  Matrix y;                 // centred points, n x d
  double lambda_max = 0.0;
  ColVec lambdas;           // the penalty path, n_lambda entries
  IndexVec sparse;          // kept positions with at most a quarter non-zero rows
  IndexVec dense;           // the other kept positions
  Matrix gram;              // z^T z over all rows (q x q)
  Matrix cross;             // z^T y (q x d)
};

// One cross-validation fold: its test rows and the training problem, whose
// Gram matrix is the full one minus the test rows' Gram matrix.
struct CvFold {
  IndexVec test;
  Matrix z_test;
  Matrix y_test;
  ProfiledLasso training;
};

// How the Lasso penalty is searched: n_lambda penalties from the largest
// useful one down to lasso_eps times it, chosen by k-fold cross-validation.
struct LassoSettings {
  std::int32_t n_lambda = 50;
  std::int32_t k_folds = 5;
  double lasso_eps = 0.01;
};

// Throws std::invalid_argument "lasso_target_fit: n_lambda must be >= 1" or
// "lasso_target_fit: lasso_eps must be finite and > 0" (checked in that order).
void check_lasso_settings(int n_lambda, double lasso_eps);

// max(2, min(k_folds, n / 2)).
arma::uword lasso_fold_count(arma::uword n, int k_folds);

// Columns of x worth estimating, ascending: walked target columns first
// (penalty_mask ascending, stable), dropping constant columns (all n <= 1
// columns count as constant) and every column equal (==, value by value) to
// one already kept. penalty_mask must have x.n_cols entries (else
// std::out_of_range from Armadillo).
IndexVec screen_columns(const Matrix& x, const ColVec& penalty_mask);

// Largest |z(:, j) . y(:, c)| / n over penalised positions j (pf_j >= 1e-12)
// and all columns c; 0 when there are none, NaN when any of these terms is
// NaN. Row counts must agree (std::logic_error from Armadillo's dot
// otherwise).
double lasso_lambda_max(const Matrix& z, const Matrix& y, const ColVec& pf);

// exp(linspace(log lambda_max, log(lambda_max * lasso_eps), n_lambda)), for
// a finite lambda_max > 0 and lasso_eps > 0. When the product under- or
// overflows, the last logarithm is log lambda_max + log lasso_eps instead, so
// the path stays free of NaN.
// Throws SizeTooLarge (a std::bad_alloc) "lasso_target_fit: requested size
// is too large" when the search's per-penalty vectors could not fit in the
// machine's physical memory.
ColVec lasso_lambda_path(double lambda_max, double lasso_eps, int n_lambda);

// Screening, standardisation, centring, the penalty path, the column split
// and the full-data Gram form. Empty when no column is kept (the answer is
// then the zero matrix). The path is left empty when no search is needed
// (lasso_search_needed). Does not check the settings.
std::optional<LassoSearch> prepare_lasso_search(const Matrix& x, const Matrix& v, const ColVec& penalty_mask,
                                                int n_lambda, int k_folds, double lasso_eps);

// Whether the penalty is to be chosen by cross-validation: lambda_max is
// finite and at least 1e-12. Below that no penalised covariate can enter the
// model; a non-finite lambda_max stands for NaN or Inf in the data.
bool lasso_search_needed(const LassoSearch& search);

// Standardised coefficients (q x d) of the least-squares fit of the centred
// points on the unpenalised kept columns alone (pivoted Cholesky solve with
// relative tolerance 1e-10); the rows of penalised columns are 0.
Matrix unpenalized_fit(const LassoSearch& search);

// The k folds of a search, each with its profiled training problem.
std::vector<CvFold> prepare_cv_folds(const LassoSearch& search);

// Mean over folds of the test error ||Y_t - Z_t B||_F^2 / (n_t d) for the
// penalties 0 .. last, each fold fitted along the warm-started path with
// tolerance tol and at most 1000 sweeps. Entries after `last` are 0.
// last must be below the path length (std::out_of_range otherwise).
ColVec lasso_cv_errors(const LassoSearch& search, const std::vector<CvFold>& folds, double tol, arma::uword last);

// Largest index whose error is within 5 % of the smallest (NaN ignored);
// 0 when every entry is NaN.
arma::uword coarse_best_index(const ColVec& cv);

// First index of the smallest error among 0 .. last (NaN ignored); 0 when
// all of them are NaN.
arma::uword selected_index(const ColVec& cv, arma::uword last);

// Standardised coefficients (q x d) at penalty `sel`, reached on all rows
// along the warm-started path 0 .. sel with tolerance 1e-7.
Matrix lasso_final_fit(const LassoSearch& search, arma::uword sel);

// The n x d part of v explained by the target columns: x(:, target_cols) *
// E(target_cols, :), E the cross-validated Lasso coefficients of the
// centred v on x in the units of x (zero rows for dropped columns).
// x: n x p, v: n x d, target_cols: entries < p, penalty_mask: p entries
// (0 for target columns, 1 for covariates).
// When no penalised covariate can enter the model, E is the least-squares
// fit on the kept target columns (unpenalized_fit); when lambda_max is not
// finite (NaN or Inf among the covariates or points), the result is all NaN,
// so the bad value reaches the caller's finite checks.
// Throws std::invalid_argument for bad settings (check_lasso_settings),
// SizeTooLarge for a path that cannot fit in memory (lasso_lambda_path), and
// lets Armadillo's bounds and size errors pass.
Matrix lasso_target_fit(const Matrix& x, const Matrix& v, const IndexVec& target_cols, const ColVec& penalty_mask,
                        int n_lambda, int k_folds, double lasso_eps);

}  // namespace wexa

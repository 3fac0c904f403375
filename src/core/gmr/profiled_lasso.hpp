// The Lasso engine in Gram (covariance) form. The data enter only through
// G = Z^T Z (q x q) of q standardised predictors, C = Z^T Y (q x d) and the
// row count n; for each response column c separately the solver minimises
//
//   F(b) = (1/(2n)) b^T G b - (1/n) C(:,c)^T b + lambda * sum_j pf_j |b_j|,
//
// the Lasso objective (1/(2n)) ||y_c - Z b||^2 + lambda sum pf_j |b_j| up to a
// constant. Predictors with pf_j < 1e-12 are unpenalised and are profiled out
// in closed form; coordinate descent runs on the penalised rest only.
//
// No function here validates its inputs beyond Armadillo's bounds
// (std::out_of_range) and size (std::logic_error) checks; non-finite values
// are not detected and propagate.
#pragma once

#include "foundations/matrix.hpp"

namespace wexa {

// Penalty factors below this leave their predictor unpenalised.
constexpr double unpenalized_below = 1e-12;

// The penalised subproblem left after profiling out the unpenalised
// predictors, built once per Gram matrix and reused for every penalty.
struct ProfiledLasso {
  IndexVec penalized;    // positions with penalty factor >= 1e-12, ascending (P of them)
  IndexVec unpenalized;  // positions with penalty factor < 1e-12, ascending (U of them)
  Matrix gram;           // P x P effective (Schur-complement) Gram matrix
  Matrix cross;          // P x d effective cross-products
  Matrix unpen_slope;    // U x P: G_UU^+ G_UP
  Matrix unpen_base;     // U x d: G_UU^+ C_U
  ColVec penalty;        // penalty factors of the penalised positions
  double n_obs = 0.0;    // row count behind the Gram matrix
};

// Scratch memory of the path solver, owned by the caller so that a path of
// fits allocates nothing per penalty or per coordinate. Its contents carry
// no meaning between calls.
struct LassoWorkspace {
  ColVec residual;     // residual correlations of one response column
  ColVec curvature;    // gram(j, j) / n_obs
  Matrix unpen_shift;  // unpen_slope * warm
};

// Sum over r in `rows` of z(r, :)^T z(r, :) (q x q), where z(i, j) =
// (raw(i, j) - mean(j)) / sd(j). `sparse_cols` and `dense_cols` are disjoint
// and together list every position 0 .. q-1. Sparse columns are read through
// their non-zero entries only (a NaN counts as non-zero) and centred and
// scaled afterwards in closed form; dense columns come from one product of
// z's selected rows. An empty `rows` gives the zero matrix.
Matrix standardized_gram(const Matrix& raw, const Matrix& z, const RowVec& mean, const RowVec& sd,
                         const IndexVec& sparse_cols, const IndexVec& dense_cols, const IndexVec& rows);

// Solves a x = b (a: m x m symmetric positive semi-definite, b: m x h) by a
// greedy diagonal-pivoted Cholesky factorisation. Pivots stop once the
// largest remaining diagonal is at or below tol * max(diag(a)); the rows of
// the result for unselected positions are 0, so a singular a yields the
// least-squares solution on its numerically independent positions.
Matrix pivoted_cholesky_solve(const Matrix& a, const Matrix& b, double tol);

// Splits the positions by penalty factor (NaN factors join neither list) and
// profiles the unpenalised ones out of gram (q x q) and cross (q x d).
// A penalised predictor that lies numerically in the span of the
// unpenalised ones gets a zero row and column in the effective Gram matrix.
ProfiledLasso profile_unpenalized(const Matrix& gram, const Matrix& cross, const ColVec& penalty_factor,
                                  double n_obs);

// Cyclic coordinate descent with covariance updates on one response column
// (gram: m x m, cross_col, penalty and start: length m; an empty start means
// zeros). Coordinates with gram(j, j) / n_obs < 1e-14 keep their start value.
// Sweeps stop once the largest absolute coefficient change of a sweep is
// below tol, or after max_sweeps sweeps (at least one; none when
// max_sweeps <= 0).
ColVec lasso_cd(const Matrix& gram, const ColVec& cross_col, double n_obs, double lambda, const ColVec& penalty,
                const ColVec& start, int max_sweeps, double tol);

// The q x d coefficients at `lambda`: every response column is solved by
// lasso_cd from its column of `warm` (P x d), which receives the new
// penalised coefficients; the unpenalised coefficients follow in closed
// form. Calling it along a decreasing penalty path with one shared `warm`
// gives the warm-started path.
Matrix lasso_fit_at(const ProfiledLasso& problem, arma::uword q, double lambda, Matrix& warm, double tol,
                    int max_sweeps);

// lasso_fit_at writing into `coefficients` (reshaped to q x d only when its
// shape differs) with caller-owned scratch memory: along a path it allocates
// nothing once the buffers have their sizes. Same numbers as lasso_fit_at.
void lasso_fit_into(const ProfiledLasso& problem, arma::uword q, double lambda, Matrix& warm, double tol,
                    int max_sweeps, LassoWorkspace& workspace, Matrix& coefficients);

}  // namespace wexa

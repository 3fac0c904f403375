#include "gmr/profiled_lasso.hpp"

#include "foundations/errors.hpp"
#include "foundations/vector_clones.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

namespace wexa {

namespace {

// Below this penalty factor a predictor is unpenalised.
// Coordinates whose curvature gram(j, j) / n_obs is below this are frozen.
constexpr double frozen_curvature_below = 1e-14;
// Relative pivot tolerance of the unpenalised block's factorisation.
constexpr double pivot_tolerance = 1e-10;
// A penalised predictor whose effective diagonal keeps no more than this
// share of its own diagonal lies in the span of the unpenalised ones.
constexpr double collinear_share = 1e-10;

// The kernels below work on raw column pointers, so every shape they rely
// on is checked here first, with the library's size-mismatch error.
void require_shape(const char* operation, const Matrix& m, arma::uword rows, arma::uword cols) {
  if (m.n_rows != rows || m.n_cols != cols) throw_incompatible_dimensions(operation, m.n_rows, m.n_cols, rows, cols);
}

// Adds the raw products of the sparse columns, row by row over their
// non-zero entries, then centres and scales them in closed form:
// sum_r z_ri z_rj = (S_ij - mu_j c_i - mu_i c_j + m mu_i mu_j) / (sd_i sd_j)
// with S the raw cross-products and c the raw column sums over the rows.
void add_sparse_block(const Matrix& raw, const RowVec& mean, const RowVec& sd, const IndexVec& sparse_cols,
                      const IndexVec& rows, Matrix& g) {
  const arma::uword q = g.n_cols;
  const double m = static_cast<double>(rows.n_elem);
  ColVec colsum(q, arma::fill::zeros);
  std::vector<arma::uword> where;
  std::vector<double> value;
  where.reserve(sparse_cols.n_elem);
  value.reserve(sparse_cols.n_elem);

  for (arma::uword t = 0; t < rows.n_elem; ++t) {
    const arma::uword r = rows(t);
    where.clear();
    value.clear();
    for (arma::uword s = 0; s < sparse_cols.n_elem; ++s) {
      const arma::uword o = sparse_cols(s);
      const double v = raw(r, o);
      if (v != 0.0) {  // NaN is kept: it must reach the result
        colsum(o) += v;  // checked: o is a valid position of g as well
        where.push_back(o);
        value.push_back(v);
      }
    }
    const std::size_t k = where.size();
    for (std::size_t i = 0; i < k; ++i) {
      double* gcol = g.colptr(0);
      const arma::uword oi = where[i];
      const double vi = value[i];
      for (std::size_t j = 0; j < k; ++j) gcol[oi + where[j] * q] += value[j] * vi;
    }
  }

  for (arma::uword a = 0; a < sparse_cols.n_elem; ++a) {
    const arma::uword i = sparse_cols(a);
    const double mi = mean(i);
    const double si = sd(i);
    const double ci = colsum(i);
    for (arma::uword b = 0; b < sparse_cols.n_elem; ++b) {
      const arma::uword j = sparse_cols(b);
      const double mj = mean(j);
      g.at(i, j) = ((g.at(i, j) - mj * ci) - mi * colsum(j) + (mi * m) * mj) / (sd(j) * si);
    }
  }
}

// r = cross - sum over non-zero b_i of b_i * gram(:, i), ascending i.
void initial_residual(const double* gram, arma::uword m, const double* cross, const double* beta,
                      double* __restrict r) {
  std::copy(cross, cross + m, r);
  for (arma::uword i = 0; i < m; ++i) {
    const double bi = beta[i];
    if (bi == 0.0) continue;
    const double* __restrict gi = gram + i * m;
    for (arma::uword k = 0; k < m; ++k) r[k] -= bi * gi[k];
  }
}

// The coordinate-descent sweeps on one response column. beta and r (the
// residual correlations that belong to beta) are updated in place. Each
// update reads gram's column j, which is contiguous; the loop makes the
// same IEEE operations in the same order whatever vector width the compiler
// picks, since contraction into fused multiply-adds is disabled.
WEXA_VECTOR_CLONES
void coordinate_sweeps(const double* gram, arma::uword m, const double* curvature, const double* penalty,
                       double n_obs, double lambda, double* beta, double* __restrict r, int max_sweeps,
                       double tol) {
  if (max_sweeps <= 0) return;
  for (int sweeps = 0;;) {
    double largest_change = 0.0;
    for (arma::uword j = 0; j < m; ++j) {
      const double f = curvature[j];
      if (f < frozen_curvature_below) continue;
      double z = beta[j] * f + r[j] / n_obs;
      if (!(penalty[j] < unpenalized_below)) {
        const double h = penalty[j] * lambda;
        if (z > h) {
          z = z - h;
        } else if (-h > z) {
          z = z + h;
        } else {
          z = 0.0;
        }
      }
      // z / f for z = +-0 and a non-NaN f (f >= 1e-14 here) is z itself:
      // inactive coordinates skip the division.
      const double updated = (z == 0.0 && f == f) ? z : z / f;
      const double delta = updated - beta[j];
      if (delta == 0.0) continue;
      largest_change = std::max(largest_change, std::fabs(delta));
      const double* __restrict gj = gram + j * m;
      for (arma::uword k = 0; k < m; ++k) r[k] -= delta * gj[k];
      beta[j] = updated;
    }
    ++sweeps;
    if (tol > largest_change || sweeps >= max_sweeps) return;
  }
}

void scaled_diagonal(const Matrix& gram, double n_obs, ColVec& curvature) {
  const arma::uword m = gram.n_cols;
  curvature.set_size(m);
  for (arma::uword j = 0; j < m; ++j) curvature[j] = gram.at(j, j) / n_obs;
}

}  // namespace

Matrix standardized_gram(const Matrix& raw, const Matrix& z, const RowVec& mean, const RowVec& sd,
                         const IndexVec& sparse_cols, const IndexVec& dense_cols, const IndexVec& rows) {
  const arma::uword q = z.n_cols;
  Matrix g(q, q, arma::fill::zeros);
  if (!sparse_cols.is_empty()) add_sparse_block(raw, mean, sd, sparse_cols, rows, g);
  // Over no rows the dense block is zero already (and Armadillo's column
  // selection of a 0-row matrix would bind a reference to its null memory).
  if (!dense_cols.is_empty() && !rows.is_empty()) {
    const Matrix zr = z.rows(rows);
    const Matrix s = zr.t() * zr.cols(dense_cols);
    g.cols(dense_cols) = s;
    g.rows(dense_cols) = s.t();
  }
  return g;
}

Matrix pivoted_cholesky_solve(const Matrix& a, const Matrix& b, double tol) {
  const arma::uword m = a.n_rows;
  const arma::uword h = b.n_cols;
  Matrix out(m, h, arma::fill::zeros);
  if (m == 0) return out;

  Matrix l(m, m, arma::fill::zeros);
  ColVec remaining(m);
  for (arma::uword i = 0; i < m; ++i) remaining(i) = a(i, i);
  const double threshold = remaining.max() * tol;
  std::vector<char> selected(m, 0);
  std::vector<arma::uword> order;
  order.reserve(m);

  for (arma::uword t = 0; t < m; ++t) {
    // Ties keep the lower position; non-positive diagonals never qualify.
    bool found = false;
    arma::uword piv = 0;
    double best = 0.0;
    for (arma::uword i = 0; i < m; ++i) {
      if (!selected[i] && remaining(i) > best) {
        best = remaining(i);
        piv = i;
        found = true;
      }
    }
    if (!found || threshold >= remaining(piv)) break;
    selected[piv] = 1;
    order.push_back(piv);
    const double s = std::sqrt(remaining(piv));
    for (arma::uword k = 0; k < m; ++k) {
      if (selected[k] && k != piv) continue;
      if (k == piv) {
        l(k, t) = s;
        continue;
      }
      double val = a(k, piv);
      for (arma::uword c = 0; c < t; ++c) val -= l(k, c) * l(piv, c);
      l(k, t) = val / s;
    }
    for (arma::uword k = 0; k < m; ++k) {
      if (!selected[k]) remaining(k) -= l(k, t) * l(k, t);
    }
  }

  const arma::uword r = order.size();
  if (r == 0) return out;
  std::vector<double> y(r);
  for (arma::uword c = 0; c < h; ++c) {
    for (arma::uword j = 0; j < r; ++j) {
      double v = b(order[j], c);
      for (arma::uword k = 0; k < j; ++k) v -= l(order[j], k) * y[k];
      y[j] = v / l(order[j], j);
    }
    for (arma::uword jj = r; jj-- > 0;) {
      double v = y[jj];
      for (arma::uword k = jj + 1; k < r; ++k) v -= l(order[k], jj) * out(order[k], c);
      out(order[jj], c) = v / l(order[jj], jj);
    }
  }
  return out;
}

ProfiledLasso profile_unpenalized(const Matrix& gram, const Matrix& cross, const ColVec& penalty_factor,
                                  double n_obs) {
  ProfiledLasso out;
  std::vector<arma::uword> pen;
  std::vector<arma::uword> unpen;
  for (arma::uword j = 0; j < penalty_factor.n_elem; ++j) {
    const double f = penalty_factor(j);
    if (f >= unpenalized_below) {
      pen.push_back(j);
    } else if (f < unpenalized_below) {
      unpen.push_back(j);
    }
  }
  out.penalized = arma::conv_to<IndexVec>::from(pen);
  out.unpenalized = arma::conv_to<IndexVec>::from(unpen);
  out.penalty = penalty_factor.elem(out.penalized);
  out.n_obs = n_obs;
  const IndexVec& p = out.penalized;
  const IndexVec& u = out.unpenalized;
  const arma::uword np = p.n_elem;
  const arma::uword d = cross.n_cols;

  if (np > 0 && !u.is_empty()) {
    const Matrix g_up = gram.submat(u, p);
    const Matrix s = pivoted_cholesky_solve(gram.submat(u, u), arma::join_rows(g_up, cross.rows(u)),
                                            pivot_tolerance);
    out.unpen_slope = s.head_cols(np);
    out.unpen_base = s.tail_cols(d);
    out.gram = gram.submat(p, p) - g_up.t() * out.unpen_slope;
    out.gram = 0.5 * (out.gram + out.gram.t());
    out.cross = cross.rows(p) - g_up.t() * out.unpen_base;
    for (arma::uword i = 0; i < np; ++i) {
      if (gram(p(i), p(i)) * collinear_share >= out.gram(i, i)) {
        out.gram.row(i).zeros();
        out.gram.col(i).zeros();
        out.cross.row(i).zeros();
      }
    }
  } else if (np == 0) {
    out.gram.set_size(0, 0);
    out.cross.set_size(0, d);
    out.unpen_slope.set_size(u.n_elem, 0);
    out.unpen_base = u.is_empty() ? Matrix(0, d) : pivoted_cholesky_solve(gram.submat(u, u), cross.rows(u),
                                                                          pivot_tolerance);
  } else {
    out.gram = gram.submat(p, p);
    out.cross = cross.rows(p);
    out.unpen_slope.set_size(0, np);
    out.unpen_base.set_size(0, d);
  }
  return out;
}

ColVec lasso_cd(const Matrix& gram, const ColVec& cross_col, double n_obs, double lambda, const ColVec& penalty,
                const ColVec& start, int max_sweeps, double tol) {
  const arma::uword m = gram.n_cols;
  require_shape("lasso_cd", gram, m, m);
  require_shape("lasso_cd", cross_col, m, 1);
  require_shape("lasso_cd", penalty, m, 1);
  ColVec beta(m, arma::fill::zeros);
  if (!start.is_empty()) {
    require_shape("lasso_cd", start, m, 1);
    beta = start;
  }
  if (m == 0) return beta;
  ColVec r(m);
  ColVec curvature;
  scaled_diagonal(gram, n_obs, curvature);
  initial_residual(gram.memptr(), m, cross_col.memptr(), beta.memptr(), r.memptr());
  coordinate_sweeps(gram.memptr(), m, curvature.memptr(), penalty.memptr(), n_obs, lambda, beta.memptr(),
                    r.memptr(), max_sweeps, tol);
  return beta;
}

void lasso_fit_into(const ProfiledLasso& problem, arma::uword q, double lambda, Matrix& warm, double tol,
                    int max_sweeps, LassoWorkspace& workspace, Matrix& coefficients) {
  const arma::uword np = problem.penalized.n_elem;
  const arma::uword nu = problem.unpenalized.n_elem;
  const arma::uword d = problem.cross.n_cols;
  require_shape("lasso_fit_at", problem.gram, np, np);
  require_shape("lasso_fit_at", problem.cross, np, d);
  require_shape("lasso_fit_at", problem.penalty, np, 1);
  require_shape("lasso_fit_at", warm, np, d);
  if (nu > 0) {
    require_shape("lasso_fit_at", problem.unpen_slope, nu, np);
    require_shape("lasso_fit_at", problem.unpen_base, nu, d);
  }

  if (np > 0) {
    scaled_diagonal(problem.gram, problem.n_obs, workspace.curvature);
    workspace.residual.set_size(np);
    for (arma::uword c = 0; c < d; ++c) {
      double* beta = warm.colptr(c);
      initial_residual(problem.gram.memptr(), np, problem.cross.colptr(c), beta, workspace.residual.memptr());
      coordinate_sweeps(problem.gram.memptr(), np, workspace.curvature.memptr(), problem.penalty.memptr(),
                        problem.n_obs, lambda, beta, workspace.residual.memptr(), max_sweeps, tol);
    }
  }

  if (coefficients.n_rows != q || coefficients.n_cols != d) coefficients.set_size(q, d);
  coefficients.zeros();
  for (arma::uword c = 0; c < d; ++c) {
    for (arma::uword i = 0; i < np; ++i) coefficients(problem.penalized(i), c) = warm.at(i, c);
  }
  if (nu > 0) {
    if (np > 0) {
      workspace.unpen_shift = problem.unpen_slope * warm;
      for (arma::uword c = 0; c < d; ++c) {
        for (arma::uword i = 0; i < nu; ++i) {
          coefficients(problem.unpenalized(i), c) = problem.unpen_base.at(i, c) - workspace.unpen_shift.at(i, c);
        }
      }
    } else {
      for (arma::uword c = 0; c < d; ++c) {
        for (arma::uword i = 0; i < nu; ++i) coefficients(problem.unpenalized(i), c) = problem.unpen_base.at(i, c);
      }
    }
  }
}

Matrix lasso_fit_at(const ProfiledLasso& problem, arma::uword q, double lambda, Matrix& warm, double tol,
                    int max_sweeps) {
  LassoWorkspace workspace;
  Matrix coefficients;
  lasso_fit_into(problem, q, lambda, warm, tol, max_sweeps, workspace, coefficients);
  return coefficients;
}

}  // namespace wexa

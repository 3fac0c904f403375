#include <gtest/gtest.h>

#include "gmr/lasso_adjustment.hpp"
#include "test_support.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>

namespace {

using test_support::message_of;

using arma::uword;

// A model matrix with one target column (0), dense covariates and a
// one-hot block that goes through the sparse Gram path, and points that
// depend on target and covariates.
struct Model {
  arma::mat x, v;
  arma::vec mask;
  arma::uvec target_cols;
};

Model make_model(uword n, uword d, unsigned seed) {
  arma::arma_rng::set_seed(seed);
  Model m;
  m.x.zeros(n, 8);
  m.x.col(0) = arma::randn(n);
  m.x.cols(1, 4) = arma::randn(n, 4);
  for (uword i = 0; i < n; ++i) {
    if (i % 5 < 3) m.x(i, 5 + i % 5) = 1.0;
  }
  const arma::mat load = arma::randn(8, d);
  m.v = m.x * load + 0.5 * arma::randn(n, d);
  m.mask = arma::ones(8);
  m.mask(0) = 0.0;
  m.target_cols = {0};
  return m;
}

double max_abs(const arma::mat& m) { return m.is_empty() ? 0.0 : arma::abs(m).max(); }

TEST(LassoTargetFit, RejectsUnusableSettings) {
  const Model m = make_model(30, 2, 1);
  const std::string no_path = "lasso_target_fit: n_lambda must be >= 1";
  const std::string bad_eps = "lasso_target_fit: lasso_eps must be finite and > 0";
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  const struct {
    int n_lambda;
    double eps;
    const std::string& message;
  } cases[] = {{0, 0.01, no_path}, {-5, 0.01, no_path}, {0, nan, no_path}, {50, 0.0, bad_eps},
               {50, -0.01, bad_eps}, {50, nan, bad_eps}, {50, inf, bad_eps}, {50, -inf, bad_eps}};
  for (const auto& c : cases) {
    EXPECT_EQ(message_of<std::invalid_argument>([&] {
                wexa::lasso_target_fit(m.x, m.v, m.target_cols, m.mask, c.n_lambda, 5, c.eps);
              }),
              c.message)
        << c.n_lambda << " " << c.eps;
  }
  // Also where the answer would be zeros without any search (one row).
  EXPECT_EQ(message_of<std::invalid_argument>([&] {
              wexa::lasso_target_fit(m.x.rows(0, 0), m.v.rows(0, 0), m.target_cols, m.mask, 0, 5, 0.01);
            }),
            no_path);
}

TEST(LassoTargetFit, FoldCountRule) {
  const struct {
    uword n;
    int k_folds;
    uword want;
  } cases[] = {{100, 5, 5}, {100, 1, 2}, {100, 2, 2}, {100, -7, 2}, {5, 5, 2}, {10, 5, 5}, {11, 9, 5}, {2, 3, 2}};
  for (const auto& c : cases) EXPECT_EQ(wexa::lasso_fold_count(c.n, c.k_folds), c.want) << c.n << " " << c.k_folds;
}

TEST(LassoTargetFit, FoldsFollowRowPositions) {
  const Model m = make_model(10, 2, 2);
  const auto search = wexa::prepare_lasso_search(m.x, m.v, m.mask, 50, 5, 0.01);
  ASSERT_TRUE(search.has_value());
  const std::vector<wexa::CvFold> folds = wexa::prepare_cv_folds(*search);
  ASSERT_EQ(folds.size(), 5u);
  for (uword f = 0; f < 5; ++f) EXPECT_TRUE(arma::all(folds[f].test == arma::uvec({f, f + 5})));
}

TEST(LassoTargetFit, ScreeningKeepsTargetsFirstAndDropsConstantsAndDuplicates) {
  arma::arma_rng::set_seed(3);
  arma::mat x = arma::randn(12, 8);
  x.col(1).fill(1.0);        // intercept: constant
  x.col(2) = x.col(5);       // covariate equal to the target column 5: dropped
  x.col(4) = x.col(6);       // equal covariates: the lower index stays
  x.col(7) = x.col(3);
  x(0, 3) = 0.0;             // +0.0 and -0.0 compare equal and hash alike
  x(0, 7) = -0.0;
  x.col(0).fill(-2.5);
  x(11, 0) = arma::datum::nan;  // a NaN makes a column non-constant
  arma::vec mask = arma::ones(8);
  mask(5) = 0.0;
  EXPECT_TRUE(arma::all(wexa::screen_columns(x, mask) == arma::uvec({0, 3, 4, 5})));
  // A single row makes every column constant.
  EXPECT_TRUE(wexa::screen_columns(x.rows(0, 0), mask).is_empty());
}

// Least-squares fit of the centred points on the centred target columns,
// returned as x(:, T) * coefficients like the adjustment does.
arma::mat target_least_squares(const arma::mat& targets, const arma::mat& v) {
  arma::mat tc = targets;
  tc.each_row() -= arma::mean(targets, 0);
  arma::mat vc = v;
  vc.each_row() -= arma::mean(v, 0);
  return targets * arma::solve(tc, vc);
}

// No penalised covariate can enter the model: the answer is the target
// columns' own least-squares fit, not zeros.
TEST(LassoTargetFit, TargetsOwnFitWhenNothingIsPenalizable) {
  const Model m = make_model(40, 3, 4);
  const arma::mat t2 = m.x.cols(arma::uvec{0, 5});
  // A covariate orthogonal to the intercept and to every centred point column.
  const arma::mat span = arma::join_rows(arma::ones(40), m.v);
  arma::vec unrelated = arma::randn(40);
  unrelated -= span * arma::solve(span, unrelated);
  const struct {
    arma::mat x;
    arma::uvec target_cols;
    arma::vec mask;
    arma::mat want;
  } cases[] = {
      // only an intercept as covariate
      {arma::join_rows(m.x.col(0), arma::ones(40)), {0}, {0.0, 1.0}, target_least_squares(m.x.col(0), m.v)},
      // a constant and a copy of a target column
      {arma::join_rows(t2, 3.0 * arma::ones(40), m.x.col(5)), {0, 1}, {0.0, 0.0, 1.0, 1.0},
       target_least_squares(t2, m.v)},
      // a covariate uncorrelated with every point column
      {arma::join_rows(m.x.col(0), unrelated), {0}, {0.0, 1.0}, target_least_squares(m.x.col(0), m.v)},
  };
  for (const auto& c : cases) {
    const arma::mat r = wexa::lasso_target_fit(c.x, m.v, c.target_cols, c.mask, 50, 5, 0.01);
    ASSERT_EQ(r.n_rows, 40u);
    ASSERT_EQ(r.n_cols, 3u);
    EXPECT_LE(max_abs(r - c.want), 1e-12 * max_abs(c.want)) << c.x.n_cols;
  }
  // Nothing kept at all (one row): zeros.
  const arma::mat one = wexa::lasso_target_fit(m.x.rows(0, 0), m.v.rows(0, 0), m.target_cols, m.mask, 50, 5, 0.01);
  EXPECT_EQ(one.n_rows, 1u);
  EXPECT_EQ(max_abs(one), 0.0);
  // A constant target column contributes nothing.
  const arma::mat flat = wexa::lasso_target_fit(arma::join_rows(arma::ones(40), arma::ones(40) * 2.0), m.v,
                                                arma::uvec{0}, arma::vec{0.0, 1.0}, 50, 5, 0.01);
  EXPECT_EQ(max_abs(flat), 0.0);
}

// NaN or Inf among the penalised covariates or the points cannot be passed
// over by the largest penalty: the result is all NaN, whatever other
// covariates there are.
TEST(LassoTargetFit, NonFiniteCovariatesOrPointsGiveNaN) {
  const Model m = make_model(40, 3, 10);
  const double nan = arma::datum::nan;
  const double inf = arma::datum::inf;
  arma::mat nan_cov = m.x.cols(0, 1);
  nan_cov(7, 1) = nan;
  arma::mat inf_cov = m.x;
  inf_cov(3, 2) = -inf;
  arma::mat nan_points = m.v;
  nan_points(5, 1) = nan;
  const struct {
    arma::mat x, v;
    arma::vec mask;
  } cases[] = {
      {nan_cov, m.v, {0.0, 1.0}},                                      // the only covariate
      {arma::join_rows(nan_cov, m.x.col(2)), m.v, {0.0, 1.0, 1.0}},    // next to a finite one
      {inf_cov, m.v, m.mask},
      {m.x, nan_points, m.mask},
      {arma::join_rows(m.x.col(0), arma::ones(40), m.x.col(1)), nan_points, {0.0, 1.0, 1.0}},
  };
  for (const auto& c : cases) {
    const arma::mat r = wexa::lasso_target_fit(c.x, c.v, arma::uvec{0}, c.mask, 20, 5, 0.01);
    ASSERT_EQ(r.n_rows, 40u);
    EXPECT_TRUE(std::all_of(r.begin(), r.end(), [](double e) { return std::isnan(e); })) << c.x.n_cols;
  }
  // The largest penalty is NaN wherever the NaN term comes in the order.
  arma::mat z = arma::randn(10, 3);
  const arma::mat y = arma::randn(10, 2);
  for (uword j = 0; j < 3; ++j) {
    arma::mat zj = z;
    zj(4, j) = nan;
    EXPECT_TRUE(std::isnan(wexa::lasso_lambda_max(zj, y, arma::ones(3)))) << j;
  }
  z(4, 0) = nan;  // an unpenalised column does not count
  EXPECT_FALSE(std::isnan(wexa::lasso_lambda_max(z, y, arma::vec{0.0, 1.0, 1.0})));
}

// The path stays finite when lasso_eps times the largest penalty leaves the
// range of doubles; elsewhere it is the plain formula, bit for bit.
TEST(LassoTargetFit, PathSurvivesAnExtremeLassoEps) {
  for (const double eps : {5e-324, 1e-310, 1e300}) {
    const arma::vec path = wexa::lasso_lambda_path(0.5, eps, 9);
    EXPECT_TRUE(path.is_finite()) << eps;
    EXPECT_DOUBLE_EQ(path(0), 0.5);
  }
  EXPECT_TRUE(arma::all(arma::diff(wexa::lasso_lambda_path(0.5, 5e-324, 9)) <= 0.0));
  for (const double eps : {0.01, 1.0, 3.0, 1e-300}) {
    const arma::vec want = arma::exp(arma::linspace<arma::vec>(std::log(0.5), std::log(0.5 * eps), 9));
    EXPECT_TRUE(arma::approx_equal(wexa::lasso_lambda_path(0.5, eps, 9), want, "absdiff", 0.0)) << eps;
  }
  const Model m = make_model(40, 2, 11);
  EXPECT_TRUE(wexa::lasso_target_fit(m.x, m.v, m.target_cols, m.mask, 10, 5, 5e-324).is_finite());
}

TEST(LassoTargetFit, SearchGramAndFoldProblemsMatchDirectProducts) {
  const Model m = make_model(60, 3, 5);
  const auto s = wexa::prepare_lasso_search(m.x, m.v, m.mask, 20, 4, 0.01);
  ASSERT_TRUE(s.has_value());
  EXPECT_TRUE(arma::all(s->sparse == arma::uvec({5, 6, 7})));
  EXPECT_TRUE(arma::all(s->dense == arma::uvec({0, 1, 2, 3, 4})));
  EXPECT_LE(max_abs(s->gram - s->z.t() * s->z), 1e-12 * max_abs(s->gram));
  EXPECT_EQ(s->lambdas.n_elem, 20u);
  EXPECT_DOUBLE_EQ(s->lambdas(0), s->lambda_max);
  EXPECT_DOUBLE_EQ(s->lambdas(19), 0.01 * s->lambda_max);
  EXPECT_TRUE(arma::all(arma::diff(s->lambdas) < 0.0));

  // Cross-validation errors the slow way: training Gram from the training
  // rows themselves, prediction row by row.
  const std::vector<wexa::CvFold> folds = wexa::prepare_cv_folds(*s);
  const double tol = 1e-12;
  const arma::vec cv = wexa::lasso_cv_errors(*s, folds, tol, 19);
  arma::vec want(20, arma::fill::zeros);
  for (uword f = 0; f < 4; ++f) {
    const arma::uvec test = arma::regspace<arma::uvec>(f, 4, 59);
    arma::uvec train(45);
    for (uword i = 0, t = 0; i < 60; ++i) {
      if (i % 4 != f) train(t++) = i;
    }
    const arma::mat zt = s->z.rows(train);
    const wexa::ProfiledLasso j =
        wexa::profile_unpenalized(zt.t() * zt, zt.t() * s->y.rows(train), s->penalty_factor, double(train.n_elem));
    arma::mat warm(j.penalized.n_elem, 3, arma::fill::zeros);
    for (uword l = 0; l < 20; ++l) {
      const arma::mat b = wexa::lasso_fit_at(j, 8, s->lambdas(l), warm, tol, 1000);
      const arma::mat resid = s->y.rows(test) - s->z.rows(test) * b;
      want(l) += arma::accu(resid % resid) / (test.n_elem * 3.0);
    }
  }
  want /= 4.0;
  EXPECT_LE(max_abs(cv - want), 1e-9 * max_abs(want));
  // Only the requested prefix is filled.
  const arma::vec prefix = wexa::lasso_cv_errors(*s, folds, tol, 6);
  EXPECT_TRUE(arma::approx_equal(prefix.head(7), cv.head(7), "absdiff", 0.0));
  EXPECT_EQ(max_abs(prefix.tail(13)), 0.0);
}

TEST(LassoTargetFit, SelectionRules) {
  const double nan = arma::datum::nan;
  // min 1.0: within 5 % are entries <= 1.05; the largest such index wins.
  EXPECT_EQ(wexa::coarse_best_index(arma::vec{3.0, 1.2, 1.0, 1.04, 1.06, nan}), 3u);
  EXPECT_EQ(wexa::coarse_best_index(arma::vec{nan, nan}), 0u);
  EXPECT_EQ(wexa::coarse_best_index(arma::vec{2.0}), 0u);
  EXPECT_EQ(wexa::selected_index(arma::vec{nan, 2.0, 1.0, 1.0, 0.5}, 3), 2u);
  EXPECT_EQ(wexa::selected_index(arma::vec{nan, nan, 0.1}, 1), 0u);
}

TEST(LassoTargetFit, ScreenedColumnsDoNotChangeTheResult) {
  const Model m = make_model(50, 4, 6);
  const arma::mat base = wexa::lasso_target_fit(m.x, m.v, m.target_cols, m.mask, 30, 5, 0.01);
  EXPECT_GT(max_abs(base), 0.0);
  // An intercept and a later copy of a covariate leave the kept columns as they were.
  const arma::mat x = arma::join_rows(arma::ones(50), m.x, m.x.col(3));
  const arma::vec mask = arma::join_cols(arma::vec{1.0}, m.mask, arma::vec{1.0});
  const arma::mat more = wexa::lasso_target_fit(x, m.v, arma::uvec{1}, mask, 30, 5, 0.01);
  EXPECT_TRUE(arma::approx_equal(base, more, "absdiff", 0.0));
  // A target column listed twice counts twice.
  const arma::mat twice = wexa::lasso_target_fit(m.x, m.v, arma::uvec{0, 0}, m.mask, 30, 5, 0.01);
  EXPECT_LE(max_abs(twice - 2.0 * base), 1e-14 * max_abs(base));
}

TEST(LassoTargetFit, ExplainedPartLiesOnTheTargetColumns) {
  // With the target columns unpenalised the result is x(:, T) E(T, :):
  // every column of it lies in the span of the target columns.
  const Model m = make_model(80, 3, 7);
  arma::vec mask = m.mask;
  mask(5) = 0.0;  // a second target column, from the sparse block
  const arma::mat r = wexa::lasso_target_fit(m.x, m.v, arma::uvec{0, 5}, mask, 25, 5, 0.05);
  const arma::mat t = m.x.cols(arma::uvec{0, 5});
  const arma::mat coef = arma::solve(t, r);
  EXPECT_LE(max_abs(t * coef - r), 1e-10 * max_abs(r));
  // Deterministic: a second call returns the same bits.
  EXPECT_TRUE(arma::approx_equal(r, wexa::lasso_target_fit(m.x, m.v, arma::uvec{0, 5}, mask, 25, 5, 0.05),
                                 "absdiff", 0.0));
}

TEST(LassoTargetFit, SinglePenaltyAndFlatPath) {
  const Model m = make_model(40, 2, 8);
  const auto s = wexa::prepare_lasso_search(m.x, m.v, m.mask, 1, 5, 0.25);
  ASSERT_TRUE(s.has_value());
  ASSERT_EQ(s->lambdas.n_elem, 1u);
  EXPECT_DOUBLE_EQ(s->lambdas(0), 0.25 * s->lambda_max);
  const auto flat = wexa::prepare_lasso_search(m.x, m.v, m.mask, 7, 5, 1.0);
  EXPECT_TRUE(arma::all(arma::abs(flat->lambdas - flat->lambda_max) <= 1e-15 * flat->lambda_max));
  // With one penalty the fit is the final fit at that penalty.
  const arma::mat r = wexa::lasso_target_fit(m.x, m.v, m.target_cols, m.mask, 1, 5, 0.25);
  arma::mat b = wexa::lasso_final_fit(*s, 0);
  const arma::mat want = m.x.col(0) * (b.row(0) / s->sd(0));
  EXPECT_TRUE(arma::approx_equal(r, want, "absdiff", 0.0));
}

TEST(LassoTargetFit, MismatchedRowCountsRaiseSizeErrors) {
  const Model m = make_model(30, 2, 9);
  EXPECT_THROW(wexa::lasso_target_fit(m.x, m.v.rows(0, 20), m.target_cols, m.mask, 10, 5, 0.01), std::logic_error);
}

}  // namespace

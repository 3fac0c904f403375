/*
 * Checks the Lasso fitting code on small random problems with fixed seeds, from the Gram matrix up
 * to whole penalty paths. Expected values come from a second route: a direct product, arma::solve,
 * or the optimality conditions of the Lasso. The later tests follow the order of a real fit: a
 * Gram form is built, the unpenalised predictors are profiled out of it, and coordinate descent
 * then runs on what remains, with a warm start carried from one lambda to the next. Comparisons
 * against zero tolerance are deliberate wherever exact zeros, symmetry or identical paths are
 * expected.
 */
#include <gtest/gtest.h>

#include "gmr/profiled_lasso.hpp"

#include <cmath>
#include <stdexcept>

namespace {

using arma::uword;

// Columns of mixed kinds: dense normals, a mostly-zero count column, a
// one-hot block and an integer column, standardised as the adjustment does.
struct Predictors {
  arma::mat raw, z;
  arma::rowvec mean, sd;
};

Predictors mixed_predictors(uword n) {
  arma::arma_rng::set_seed(11);
  Predictors p;
  p.raw.zeros(n, 6);
  p.raw.col(0) = arma::randn(n);
  p.raw.col(1) = 3.0 + 2.0 * arma::randn(n);
  // Only every fifth row is non-zero, with values from 1 to 3: row 0 gives 1, row 5 gives 3, row
  // 10 gives 2.
  for (uword i = 0; i < n; i += 5) p.raw(i, 2) = 1.0 + (i % 3);  // sparse
  for (uword i = 0; i < n; ++i) {
    // The guard also keeps the column index inside the matrix: i % 4 == 3 would address column 6
    // of 6.
    if (i % 4 < 3) p.raw(i, 3 + i % 4) = 1.0;  // one-hot block, level 3 coded by all zeros
  }
  p.mean = arma::mean(p.raw, 0);
  // The first 0 selects division by n - 1, the second works down each column. The same mean and sd
  // must go with raw and z, because standardized_gram receives all four.
  p.sd = arma::stddev(p.raw, 0, 0);
  p.z = p.raw;
  p.z.each_row() -= p.mean;
  p.z.each_row() /= p.sd;
  return p;
}

// The guard is needed because max() of an empty matrix is an error. An empty matrix therefore
// counts as 0, so a test for zeros should check the size separately.
double max_abs(const arma::mat& m) { return m.is_empty() ? 0.0 : arma::abs(m).max(); }

TEST(StandardizedGram, EqualsDirectProductForEveryColumnSplit) {
  const Predictors p = mixed_predictors(40);
  const arma::uvec all_rows = arma::regspace<arma::uvec>(0, 39);
  // z is centred over all 40 rows, so its columns generally do not sum to zero over this subset. A
  // shortcut that relies on centred columns would pass for all_rows and fail here.
  const arma::uvec subset = {3, 0, 7, 7, 12, 39, 20};  // any order, repeats count twice
  const arma::uvec everything = arma::regspace<arma::uvec>(0, 5);
  const arma::uvec sparse = {2, 3, 4, 5};
  const arma::uvec dense = {0, 1};
  for (const arma::uvec& rows : {all_rows, subset}) {
    const arma::mat zr = p.z.rows(rows);
    const arma::mat want = zr.t() * zr;
    const double scale = max_abs(want);
    // The sparse list comes before the dense list, and together the two cover each of the six
    // columns once. The three calls move the same columns between the lists and must agree on the
    // result.
    const arma::mat only_dense = wexa::standardized_gram(p.raw, p.z, p.mean, p.sd, arma::uvec(), everything, rows);
    EXPECT_LE(max_abs(only_dense - want), 1e-13 * scale);
    const arma::mat only_sparse = wexa::standardized_gram(p.raw, p.z, p.mean, p.sd, everything, arma::uvec(), rows);
    EXPECT_LE(max_abs(only_sparse - want), 1e-12 * scale);
    const arma::mat split = wexa::standardized_gram(p.raw, p.z, p.mean, p.sd, sparse, dense, rows);
    EXPECT_LE(max_abs(split - want), 1e-12 * scale);
    // The dense block is written from one product and its transpose.
    EXPECT_TRUE(arma::approx_equal(only_dense, only_dense.t(), "absdiff", 0.0));
  }
}

TEST(StandardizedGram, NoRowsGiveZerosAndNaNReachesTheResult) {
  Predictors p = mixed_predictors(20);
  const arma::uvec sparse = {2, 3, 4, 5};
  const arma::uvec dense = {0, 1};
  const arma::mat none = wexa::standardized_gram(p.raw, p.z, p.mean, p.sd, sparse, dense, arma::uvec());
  // Without this size check an empty result would pass the next line too, since max_abs gives 0
  // for it.
  EXPECT_EQ(none.n_rows, 6u);
  EXPECT_EQ(max_abs(none), 0.0);
  // Only raw is changed; z, mean and sd stay finite, so the NaN must be picked up from raw. In row
  // 1 column 3 is zero, so entry (2, 3) also shows that a zero partner does not hide the NaN.
  p.raw(1, 2) = arma::datum::nan;  // a NaN in a sparse column is a non-zero entry
  const arma::mat g = wexa::standardized_gram(p.raw, p.z, p.mean, p.sd, sparse, dense, arma::uvec{0, 1, 2});
  EXPECT_TRUE(std::isnan(g(2, 2)));
  EXPECT_TRUE(std::isnan(g(2, 3)));
}

TEST(PivotedCholeskySolve, SolvesPositiveDefiniteSystems) {
  arma::arma_rng::set_seed(3);
  const arma::mat x = arma::randn(30, 6);
  const arma::mat a = x.t() * x;
  const arma::mat b = arma::randn(6, 3);
  const arma::mat got = wexa::pivoted_cholesky_solve(a, b, 1e-10);
  const arma::mat want = arma::solve(a, b);
  EXPECT_LE(max_abs(got - want), 1e-10 * max_abs(want));
}

TEST(PivotedCholeskySolve, SingularMatricesDropDependentPositions) {
  // Positions 1 and 3 are the same predictor; the tie keeps position 1.
  arma::arma_rng::set_seed(5);
  arma::mat x = arma::randn(25, 4);
  x.col(3) = x.col(1);
  const arma::mat a = x.t() * x;
  // Building b from x keeps the singular system consistent, with equal right-hand sides in rows 1
  // and 3.
  const arma::mat b = x.t() * arma::randn(25, 2);
  const arma::mat s = wexa::pivoted_cholesky_solve(a, b, 1e-10);
  // The dropped position must be exactly zero, not merely small.
  EXPECT_EQ(s(3, 0), 0.0);
  EXPECT_EQ(s(3, 1), 0.0);
  EXPECT_NE(s(1, 0), 0.0);
  // The kept positions solve the reduced least-squares problem exactly.
  const arma::uvec kept = {0, 1, 2};
  const arma::mat want = arma::solve(a.submat(kept, kept), b.rows(kept));
  EXPECT_LE(max_abs(s.rows(kept) - want), 1e-9 * max_abs(want));

  // A zero matrix offers no usable pivot, so every position is dropped and the answer is zero even
  // though no solution exists for a right-hand side of ones.
  EXPECT_EQ(max_abs(wexa::pivoted_cholesky_solve(arma::zeros(3, 3), arma::ones(3, 2), 1e-10)), 0.0);
  // The empty system must still keep the column count of b.
  const arma::mat none = wexa::pivoted_cholesky_solve(arma::mat(0, 0), arma::mat(0, 4), 1e-10);
  EXPECT_EQ(none.n_rows, 0u);
  EXPECT_EQ(none.n_cols, 4u);
}

// A standardised least-squares problem with a known Gram form.
struct GramProblem {
  // Plain sums over rows, Z'Z and Z'Y, not divided by n; n travels with them so that the solver
  // and expect_kkt can scale.
  arma::mat gram, cross;
  double n;
};

GramProblem random_problem(uword n, uword q, uword d, unsigned seed) {
  arma::arma_rng::set_seed(seed);
  arma::mat z = arma::randn(n, q);
  // Columns are centred but not scaled, so the diagonal of the Gram matrix is near n and not equal
  // to it.
  z.each_row() -= arma::mean(z, 0);
  arma::mat y = z * arma::randn(q, d) + arma::randn(n, d);
  y.each_row() -= arma::mean(y, 0);
  return {z.t() * z, z.t() * y, static_cast<double>(n)};
}

// Gradient of the smooth part, (C - G B) / n, and the Lasso optimality
// conditions: zero for unpenalised positions, lambda * pf * sign(b) where b
// is non-zero, at most lambda * pf in absolute value where b is zero.
void expect_kkt(const arma::mat& gram, const arma::mat& cross, double n, const arma::vec& pf, double lambda,
                const arma::mat& b, double slack) {
  const arma::mat grad = (cross - gram * b) / n;
  for (uword c = 0; c < b.n_cols; ++c) {
    for (uword j = 0; j < b.n_rows; ++j) {
      const double g = grad(j, c);
      if (pf(j) < 1e-12) {
        EXPECT_NEAR(g, 0.0, slack) << j << "," << c;
      } else if (b(j, c) != 0.0) {
        // With lambda 0.1, pf 2 and b = -3 the gradient must be -0.2.
        EXPECT_NEAR(g, lambda * pf(j) * (b(j, c) > 0 ? 1.0 : -1.0), slack) << j << "," << c;
      } else {
        EXPECT_LE(std::fabs(g), lambda * pf(j) + slack) << j << "," << c;
      }
    }
  }
}

TEST(LassoCd, WithoutPenaltyConvergesToLeastSquares) {
  const GramProblem p = random_problem(200, 5, 1, 2);
  const arma::vec beta = wexa::lasso_cd(p.gram, p.cross.col(0), p.n, 0.0, arma::ones(5), arma::vec(), 1000, 1e-12);
  const arma::vec want = arma::solve(p.gram, p.cross.col(0));
  EXPECT_LE(max_abs(beta - want), 1e-9);
}

TEST(LassoCd, ZeroAboveLambdaMaxAndKktAtConvergence) {
  const GramProblem p = random_problem(150, 8, 1, 4);
  arma::vec pf = arma::ones(8);
  pf(2) = 0.5;
  pf(5) = 2.0;
  // At b = 0 the gradient is cross / n, so zero is optimal once lambda * pf(j) reaches |cross(j)|
  // / n for every j. With cross 30, n 150 and pf 0.5 that takes lambda 0.4. The formula needs
  // every pf to be above zero.
  const double lambda_max = arma::max(arma::abs(p.cross.col(0)) / (p.n * pf));
  const arma::vec at_max = wexa::lasso_cd(p.gram, p.cross.col(0), p.n, lambda_max, pf, arma::vec(), 1000, 1e-7);
  EXPECT_EQ(max_abs(at_max), 0.0);
  for (double share : {0.5, 0.1, 0.01}) {
    const double lambda = share * lambda_max;
    const arma::vec b = wexa::lasso_cd(p.gram, p.cross.col(0), p.n, lambda, pf, arma::vec(), 1000, 1e-12);
    // Ensures that the check below also meets non-zero coefficients.
    EXPECT_GT(arma::accu(b != 0.0), 0u);
    expect_kkt(p.gram, p.cross.col(0), p.n, pf, lambda, b, 1e-9);
  }
}

TEST(LassoCd, SweepLimitsAndFrozenCoordinates) {
  const GramProblem p = random_problem(60, 4, 1, 6);
  const arma::vec start = {0.3, -0.2, 0.0, 1.5};
  const arma::vec pf = arma::ones(4);
  // No sweeps means the start comes back unchanged; a negative limit behaves the same, and an
  // empty start stands for zeros.
  EXPECT_TRUE(arma::approx_equal(wexa::lasso_cd(p.gram, p.cross.col(0), p.n, 0.01, pf, start, 0, 1e-7), start,
                                 "absdiff", 0.0));
  EXPECT_EQ(max_abs(wexa::lasso_cd(p.gram, p.cross.col(0), p.n, 0.01, pf, arma::vec(), -3, 1e-7)), 0.0);

  arma::mat frozen = p.gram;
  frozen(3, 3) = 1e-15 * p.n;  // curvature below 1e-14
  const arma::vec b = wexa::lasso_cd(frozen, p.cross.col(0), p.n, 0.01, pf, start, 1000, 1e-10);
  // A coordinate with almost no curvature is never updated, so it keeps its start value exactly
  // while the others still move.
  EXPECT_EQ(b(3), 1.5);
  EXPECT_NE(b(0), 0.3);
}

TEST(LassoCd, FiveAndFiveSweepsFromTheWarmStartEqualTen) {
  const GramProblem p = random_problem(80, 12, 1, 8);
  const arma::vec pf = arma::ones(12);
  const double lambda = 0.02;
  // tol 0 never stops early, so both runs make exactly ten sweeps; the
  // restart rebuilds the residual correlations, so only rounding differs.
  const arma::vec five = wexa::lasso_cd(p.gram, p.cross.col(0), p.n, lambda, pf, arma::vec(), 5, 0.0);
  const arma::vec again = wexa::lasso_cd(p.gram, p.cross.col(0), p.n, lambda, pf, five, 5, 0.0);
  const arma::vec ten = wexa::lasso_cd(p.gram, p.cross.col(0), p.n, lambda, pf, arma::vec(), 10, 0.0);
  EXPECT_LE(max_abs(again - ten), 1e-13);
  EXPECT_GT(max_abs(five - ten), 1e-6);  // the second half of the sweeps did move things
}

TEST(LassoCd, RejectsInconsistentShapes) {
  try {
    wexa::lasso_cd(arma::eye(3, 3), arma::ones(2), 10.0, 0.1, arma::ones(3), arma::vec(), 10, 1e-7);
    // Without this a call that throws nothing would pass.
    FAIL() << "expected std::logic_error";
  } catch (const std::logic_error& e) {
    EXPECT_STREQ(e.what(), "lasso_cd: incompatible matrix dimensions: 2x1 and 3x1");
  }
}

TEST(ProfileUnpenalized, ProfiledFitSatisfiesTheFullProblemsKkt) {
  const GramProblem p = random_problem(120, 7, 3, 9);
  arma::vec pf = arma::ones(7);
  pf(1) = 0.0;
  pf(4) = 0.0;
  const wexa::ProfiledLasso j = wexa::profile_unpenalized(p.gram, p.cross, pf, p.n);
  EXPECT_TRUE(arma::all(j.penalized == arma::uvec({0, 2, 3, 5, 6})));
  EXPECT_TRUE(arma::all(j.unpenalized == arma::uvec({1, 4})));
  EXPECT_TRUE(arma::approx_equal(j.gram, j.gram.t(), "absdiff", 0.0));
  // The profiled cross is used because the unpenalised predictors are already fitted at this
  // point. No division by pf is needed, as the penalised factors are all 1, and the maximum over
  // all three outcomes makes every column zero at share 1.
  const double lambda_max = arma::abs(j.cross).max() / p.n;
  // One row for each penalised predictor, not for all seven; the fit returns the full seven rows.
  arma::mat warm(5, 3, arma::fill::zeros);
  for (double share : {1.0, 0.3, 0.05}) {
    const arma::mat b = wexa::lasso_fit_at(j, 7, share * lambda_max, warm, 1e-12, 1000);
    // Checked against the original gram and cross, so the recovered unpenalised coefficients are
    // tested as well.
    expect_kkt(p.gram, p.cross, p.n, pf, share * lambda_max, b, 1e-9);
    if (share == 1.0) {
      EXPECT_EQ(max_abs(b.rows(j.penalized)), 0.0);
    }
  }
}

TEST(ProfileUnpenalized, CollinearPenalizedPredictorStaysZero) {
  arma::arma_rng::set_seed(12);
  arma::mat z = arma::randn(50, 4);
  z.col(2) = z.col(0);  // penalised copy of the unpenalised column 0
  const arma::mat y = arma::join_rows(z.col(0), -z.col(0)) * 2.0 + arma::randn(50, 2);
  arma::vec pf = {0.0, 1.0, 1.0, 1.0};
  const wexa::ProfiledLasso j = wexa::profile_unpenalized(z.t() * z, z.t() * y, pf, 50.0);
  // The penalised list is {1, 2, 3}, so column 2 of z sits at position 1 here. Nothing of it is
  // left once column 0 is profiled out, and its row must be exactly zero, not rounding noise.
  EXPECT_EQ(max_abs(j.gram.row(1)), 0.0);
  EXPECT_EQ(max_abs(j.gram.col(1)), 0.0);
  EXPECT_EQ(max_abs(j.cross.row(1)), 0.0);
  arma::mat warm(3, 2, arma::fill::zeros);
  // At lambda 0 no penalty holds the copy down; it stays at its zero start only because its
  // curvature is zero.
  for (double lambda : {1.0, 0.1, 0.0}) {
    const arma::mat b = wexa::lasso_fit_at(j, 4, lambda, warm, 1e-10, 1000);
    EXPECT_EQ(b(2, 0), 0.0);
    EXPECT_EQ(b(2, 1), 0.0);
  }
}

TEST(ProfileUnpenalized, AllUnpenalizedGivesLeastSquaresAtAnyLambda) {
  const GramProblem p = random_problem(90, 4, 2, 13);
  const wexa::ProfiledLasso j = wexa::profile_unpenalized(p.gram, p.cross, arma::zeros(4), p.n);
  EXPECT_EQ(j.gram.n_elem, 0u);
  // No penalised rows, but the two columns still give the number of outcomes.
  arma::mat warm(0, 2);
  const arma::mat want = arma::solve(p.gram, p.cross);
  for (double lambda : {0.0, 5.0, 1e9}) {
    const arma::mat b = wexa::lasso_fit_at(j, 4, lambda, warm, 1e-7, 1000);
    EXPECT_LE(max_abs(b - want), 1e-10 * max_abs(want));
  }
}

// Every comparison with NaN is false, so a test on either side of a threshold leaves position 1
// out of both lists.
TEST(ProfileUnpenalized, NaNPenaltyFactorBelongsToNoListAndStaysZero) {
  const GramProblem p = random_problem(40, 3, 1, 14);
  const arma::vec pf = {1.0, arma::datum::nan, 0.0};
  const wexa::ProfiledLasso j = wexa::profile_unpenalized(p.gram, p.cross, pf, p.n);
  EXPECT_TRUE(arma::all(j.penalized == arma::uvec({0})));
  EXPECT_TRUE(arma::all(j.unpenalized == arma::uvec({2})));
  arma::mat warm(1, 1, arma::fill::zeros);
  const arma::mat b = wexa::lasso_fit_at(j, 3, 0.001, warm, 1e-7, 1000);
  EXPECT_EQ(b(1, 0), 0.0);
  EXPECT_NE(b(0, 0), 0.0);
}

TEST(LassoFitAt, PathMatchesColumnwiseCdAndReusesItsBuffers) {
  const GramProblem p = random_problem(100, 6, 4, 15);
  const arma::vec pf = arma::ones(6);
  const wexa::ProfiledLasso j = wexa::profile_unpenalized(p.gram, p.cross, pf, p.n);
  arma::mat warm(6, 4, arma::fill::zeros);
  // Each route needs its own warm start, because a fit leaves its solution there for the next
  // lambda.
  arma::mat warm_into = warm;
  wexa::LassoWorkspace ws;
  arma::mat b_into;
  arma::vec reference[4];
  for (double lambda : {0.5, 0.2, 0.05, 0.01}) {
    const arma::mat b = wexa::lasso_fit_at(j, 6, lambda, warm, 1e-7, 1000);
    wexa::lasso_fit_into(j, 6, lambda, warm_into, 1e-7, 1000, ws, b_into);
    EXPECT_TRUE(arma::approx_equal(b, b_into, "absdiff", 0.0));
    const double* before = b_into.memptr();
    // A repeat with no sweeps leaves warm_into where it was, so the paths stay in step; the
    // unchanged pointer shows that the output was not reallocated.
    wexa::lasso_fit_into(j, 6, lambda, warm_into, 1e-7, 0, ws, b_into);
    EXPECT_EQ(before, b_into.memptr());
    for (uword c = 0; c < 4; ++c) {
      // The reference starts empty, which matches the zero warm start, and then feeds each
      // solution into the next lambda. Equality to the last bit holds only while both routes make
      // the same sweeps.
      reference[c] = wexa::lasso_cd(p.gram, p.cross.col(c), p.n, lambda, pf, reference[c], 1000, 1e-7);
      EXPECT_TRUE(arma::approx_equal(b.col(c), reference[c], "absdiff", 0.0));
    }
  }
}

}  // namespace

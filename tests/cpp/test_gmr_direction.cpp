/*
 * Checks how an axis is found from a target, numeric or categorical, working up from the parts to
 * the whole. Label conversion and the between-group scatter come first, then gmr_direction, then
 * gmr_axis, which adds a model matrix with covariates and an optional choice of rows. Expected
 * values come from the direct formula or from a simpler call that must agree. Where an axis may
 * point either way, the absolute dot product is compared with 1. Failure texts also fix which
 * error wins when an input is bad.
 */
#include <gtest/gtest.h>

#include "gmr/gmr_direction.hpp"

#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>
#include <typeinfo>

namespace {

using arma::uword;

// The maximum of an empty matrix is an error in Armadillo, so empty input is answered with 0 here.
// A difference of two empty results therefore counts as no difference.
double max_abs(const arma::mat& m) { return m.is_empty() ? 0.0 : arma::abs(m).max(); }

// Runs f and returns "<exception type>: <message>".
template <typename F>
std::string failure(F&& f) {
  // The order of the handlers matters: out_of_range and invalid_argument derive from logic_error
  // and would be reported under that name if it were caught first. Exceptions outside these four
  // families pass through to the test runner.
  try {
    f();
  } catch (const std::out_of_range& e) {
    return std::string("out_of_range: ") + e.what();
  } catch (const std::invalid_argument& e) {
    return std::string("invalid_argument: ") + e.what();
  } catch (const std::logic_error& e) {
    return std::string("logic_error: ") + e.what();
  } catch (const std::runtime_error& e) {
    return std::string("runtime_error: ") + e.what();
  }
  return "no exception";
}

TEST(GroupLabels, TruncateAndMapUnusableValuesToZero) {
  const double inf = std::numeric_limits<double>::infinity();
  // Fractions are cut off, so 2.7 becomes 2 and -0.5 becomes 0. Negative values, NaN and both
  // infinities also become 0, but the finite 1e30 is clamped to the largest index instead.
  const arma::vec t = {2.7, 2.0, -1.0, -0.5, arma::datum::nan, inf, -inf, 0.0, 1e30, 7.0};
  const arma::uvec want = {2, 2, 0, 0, 0, 0, 0, 0, std::numeric_limits<uword>::max(), 7};
  EXPECT_TRUE(arma::all(wexa::group_labels(t) == want));
}

TEST(BetweenGroupScatter, MatchesTheDefinition) {
  arma::arma_rng::set_seed(21);
  const arma::mat m = arma::randn(13, 4);
  const arma::uvec labels = {0, 2, 2, 1, 0, 5, 2, 1, 3, 3, 0, 2, 9};  // 5 and 9 are in no group
  const arma::mat s = wexa::between_group_scatter(m, labels, 5);
  arma::mat want(4, 4, arma::fill::zeros);
  // The grand mean runs over all 13 rows, including the two whose labels 5 and 9 lie outside the
  // five groups. Leaving those rows out would shift each group's deviation.
  const arma::rowvec grand = arma::mean(m, 0);
  for (uword g = 0; g < 5; ++g) {
    const arma::uvec idx = arma::find(labels == g);
    // Group 4 has no rows here, and it must add nothing to the scatter.
    if (idx.is_empty()) continue;
    const arma::rowvec dev = arma::mean(m.rows(idx), 0) - grand;
    want += double(idx.n_elem) * dev.t() * dev;
  }
  EXPECT_LE(max_abs(s - want), 1e-14 * max_abs(want));
  // Symmetry is required exactly, with zero tolerance, not just up to rounding.
  EXPECT_TRUE(arma::approx_equal(s, s.t(), "absdiff", 0.0));
  // A huge group count costs nothing for the empty groups.
  EXPECT_TRUE(arma::approx_equal(wexa::between_group_scatter(m, labels, std::int64_t(1) << 40),
                                 wexa::between_group_scatter(m, labels, 10), "absdiff", 0.0));
  // A negative count means no groups, hence a zero scatter and not an error.
  EXPECT_EQ(max_abs(wexa::between_group_scatter(m, labels, -3)), 0.0);
}

TEST(GmrDirection, NumericTargetGivesTheNormalisedSlopes) {
  arma::arma_rng::set_seed(22);
  const arma::mat m = arma::randn(30, 5);
  const arma::vec t = arma::randn(30);
  const arma::vec yc = t - arma::mean(t);
  // The centred target sums to zero, so the column means of m cancel out of the product and m
  // itself need not be centred.
  const arma::vec want = arma::normalise(m.t() * yc);
  const arma::vec got = wexa::gmr_direction(m, t, false, 0);
  EXPECT_LE(max_abs(got - want), 1e-14);
  // Explained part of rank one: the categorical axis is the same up to sign.
  arma::vec groups(30);
  for (uword i = 0; i < 30; ++i) groups(i) = double(i % 3);
  // The labels 0, 1 and 2 occur ten times each and centre to -1, 0 and 1. Each row is thus a
  // multiple of the first row of m, which leaves that row as the only possible axis.
  const arma::mat g_explained = (groups - arma::mean(groups)) * arma::rowvec(m.row(0));
  const arma::vec cat = wexa::gmr_direction(g_explained, groups, true, 3);
  EXPECT_NEAR(std::fabs(arma::dot(cat, arma::normalise(m.row(0).t()))), 1.0, 1e-12);
}

// A between-group scatter that is zero, or zero up to the rounding of the
// group means, has no leading direction.
TEST(GmrDirection, ZeroScatterIsRefused) {
  arma::arma_rng::set_seed(24);
  arma::vec alternating(12);
  for (uword i = 0; i < 12; ++i) alternating(i) = double(i % 2);
  // The same rows in both groups, in another order: equal means up to rounding.
  const arma::mat x = 1e3 * arma::randn(6, 3) + 0.1;
  // Adding the same numbers in another order can change the last bits of a mean. The difference
  // between the groups is then pure rounding, and it must count as zero.
  const arma::mat same_rows = arma::join_cols(x, x.rows(arma::uvec{3, 5, 0, 4, 1, 2}));
  arma::vec halves(12);
  halves.head(6).zeros();
  halves.tail(6).ones();
  const struct {
    arma::mat explained;
    arma::vec labels;
  } cases[] = {
      {arma::zeros(12, 3), alternating},
      {arma::randn(4, 3), arma::vec(4, arma::fill::ones)},  // every row in group 1
      {same_rows, halves},
      {arma::mat(0, 3), arma::vec()},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(failure([&] { wexa::gmr_direction(c.explained, c.labels, true, 2); }),
              "runtime_error: gmr_direction: between-group scatter is zero")
        << c.explained;
  }
  // Each column on its own scale: huge values that agree between the groups
  // do not hide a small real difference in another column.
  arma::mat wide(12, 2);
  wide.col(0).fill(1e13);
  // This column has group means 0 and 1 around a grand mean of 0.5, so its scatter is 12 * 0.25 =
  // 3. A single cutoff scaled to the square of 1e13 would swallow it.
  wide.col(1) = alternating;
  const arma::vec dir = wexa::gmr_direction(wide, alternating, true, 2);
  EXPECT_NEAR(std::fabs(dir(1)), 1.0, 1e-15);
  EXPECT_NEAR(dir(0), 0.0, 1e-15);
}

TEST(GmrDirection, FailuresInTheirOrder) {
  const arma::mat m = arma::ones(6, 3);
  const arma::vec t = {0, 1, 0, 1, 0, 1};
  for (std::int64_t groups : {1, 0, -1}) {
    EXPECT_EQ(failure([&] { wexa::gmr_direction(m, t, true, groups); }),
              "runtime_error: gmr_direction: x_n_groups must be >= 2 for categorical target");
  }
  // A constant target is all zeros after centring, which is reported before any direction is
  // formed.
  EXPECT_EQ(failure([&] { wexa::gmr_direction(m, arma::vec(6, arma::fill::value(3.0)), false, 0); }),
            "runtime_error: gmr_direction: target has zero variance after centering");
  // Here the target does vary, but the zero matrix gives zero slopes, which cannot be scaled to
  // length one.
  EXPECT_EQ(failure([&] { wexa::gmr_direction(arma::zeros(6, 3), t, false, 0); }),
            "runtime_error: gmr_direction: resulting direction has zero norm");
  EXPECT_EQ(failure([&] { wexa::gmr_direction(arma::mat(0, 3), arma::vec(), false, 0); }),
            "logic_error: mean(): object has no elements");
  EXPECT_EQ(failure([&] { wexa::gmr_direction(arma::mat(6, 0), t, true, 2); }),
            "out_of_range: Mat::col(): index out of bounds");
  arma::mat with_nan = arma::randn(6, 3);
  with_nan(1, 1) = arma::datum::nan;
  // A single NaN entry ends in the same column error as a matrix without columns.
  EXPECT_EQ(failure([&] { wexa::gmr_direction(with_nan, t, true, 2); }),
            "out_of_range: Mat::col(): index out of bounds");
}

// Covariates that cannot enter the model (an intercept, a constant, a copy
// of the target column) leave the axis of the target's own fit.
TEST(GmrAxis, UnusableCovariatesLeaveTheTargetsOwnAxis) {
  arma::arma_rng::set_seed(25);
  arma::mat v = arma::randn(20, 4);
  arma::vec g(20, arma::fill::zeros);
  g.tail(10).ones();
  // Lifts the second half of the rows by 3 in the first column, so the two groups have a clear
  // difference to find.
  v.col(0) += 3.0 * g;
  const arma::vec numeric = arma::randn(20);
  for (const bool categorical : {true, false}) {
    const arma::vec& t = categorical ? g : numeric;
    // The reference model holds nothing but the target column. The empty row list means that all
    // rows are used.
    const arma::vec alone = wexa::gmr_axis(v, {arma::mat(t), t, arma::uvec{0}, categorical, 2, arma::uvec()}, {});
    const arma::mat models[] = {arma::join_rows(t, arma::ones(20)), arma::join_rows(t, 7.0 * arma::ones(20)),
                                arma::join_rows(t, t), arma::join_rows(arma::ones(20), t, arma::ones(20))};
    // Names the target's column in each model. It is the second column in the last one, where a
    // column of ones stands on either side.
    const arma::uvec target_cols[] = {{0}, {0}, {0}, {1}};
    for (uword m = 0; m < 4; ++m) {
      const arma::vec got = wexa::gmr_axis(v, {models[m], t, target_cols[m], categorical, 2, arma::uvec()}, {});
      EXPECT_NEAR(std::fabs(arma::dot(got, alone)), 1.0, 1e-12) << categorical << " " << m;
    }
    // The same on a row subset.
    const arma::uvec rows = arma::regspace<arma::uvec>(0, 2, 19);
    const arma::vec sub = wexa::gmr_axis(v, {arma::join_rows(t, arma::ones(20)), t, arma::uvec{0}, categorical, 2,
                                         rows}, {});
    const arma::vec sub_alone = wexa::gmr_axis(v, {arma::mat(t), t, arma::uvec{0}, categorical, 2, rows}, {});
    EXPECT_NEAR(std::fabs(arma::dot(sub, sub_alone)), 1.0, 1e-12) << categorical;
  }
}

TEST(GmrAxis, SubsetAndArgumentErrors) {
  arma::arma_rng::set_seed(23);
  const arma::mat v = arma::randn(10, 3);
  const arma::mat x = arma::join_rows(arma::randn(10, 1), arma::randn(10, 2));
  const arma::vec t = x.col(0);
  const arma::uvec target = {0};
  EXPECT_EQ(failure([&] { wexa::gmr_axis(v, {x, t, target, false, 0, arma::uvec{0, 10}}, {}); }),
            "out_of_range: Mat::elem(): index out of bounds");
  // Row 7 exists in v and x but not in the shortened target, so the rows must be checked against
  // the target's length too.
  EXPECT_EQ(failure([&] { wexa::gmr_axis(v, {x, t.head(5), target, false, 0, arma::uvec{0, 7}}, {}); }),
            "out_of_range: Mat::elem(): index out of bounds");
  EXPECT_EQ(failure([&] { wexa::gmr_axis(v, {x, t, arma::uvec{4}, false, 0, arma::uvec()}, {}); }),
            "out_of_range: Mat::operator(): index out of bounds");
  // Without covariates the target columns are not looked at.
  const arma::vec no_cov = wexa::gmr_axis(v, {x, t, arma::uvec{7, 8, 9}, false, 0, arma::uvec()}, {});
  EXPECT_LE(max_abs(no_cov - wexa::gmr_direction(v, t, false, 0)), 1e-15);
  EXPECT_EQ(failure([&] { wexa::gmr_axis(arma::mat(0, 3), {arma::mat(0, 1), arma::vec(), target, false, 0,
                                         arma::uvec()}, {}); }),
            "logic_error: mean(): object has no elements");
  // A repeated row counts twice.
  const arma::uvec twice = {0, 1, 1, 2, 3, 4};
  // The repeated row is already written out twice in v2 and t2, so plain counting from 0 to 5
  // describes the same data as the list with row 1 doubled.
  const arma::uvec spelled = {0, 1, 2, 3, 4, 5};
  const arma::mat v2 = v.rows(twice);
  const arma::vec t2 = t.elem(twice);
  EXPECT_LE(max_abs(wexa::gmr_axis(v, {x.col(0), t, target, false, 0, twice}, {}) -
                    wexa::gmr_axis(v2, {arma::mat(t2), t2, target, false, 0, spelled}, {})),
            1e-15);
}

}  // namespace

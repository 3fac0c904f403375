#include <gtest/gtest.h>

#include "ccd/ccd_null.hpp"
#include "ccd/ccd_window.hpp"

#include <cmath>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using wexa::CcdNullMethod;

// k x n lines of 0/1 codes with a lag dependency (each code tends to repeat
// two lines later), conversations of the given lengths.
struct Table {
  arma::mat lines;
  std::vector<std::int64_t> bounds{0};
};

Table coded_table(const std::vector<std::int64_t>& lengths, arma::uword k, double weight = 1.0) {
  Table t;
  std::int64_t n = 0;
  for (std::int64_t len : lengths) t.bounds.push_back(n += len);
  arma::arma_rng::set_seed(11);
  t.lines = arma::conv_to<arma::mat>::from(arma::randu<arma::mat>(k, static_cast<arma::uword>(n)) < 0.3);
  for (arma::uword j = 2; j < t.lines.n_cols; ++j) {
    if (j % 3 != 0) t.lines(j % k, j) = t.lines(j % k, j - 2);
  }
  t.lines *= weight;
  return t;
}

std::vector<arma::mat> by_conversation(const Table& t) {
  std::vector<arma::mat> out;
  for (std::size_t c = 0; c + 1 < t.bounds.size(); ++c) {
    out.push_back(t.lines.cols(t.bounds[c], t.bounds[c + 1] - 1).t());
  }
  return out;
}

void expect_close(const arma::vec& got, const arma::vec& want, double tolerance = 1e-10) {
  ASSERT_EQ(got.n_elem, want.n_elem);
  for (arma::uword i = 0; i < got.n_elem; ++i) {
    if (std::isnan(want(i))) {
      EXPECT_TRUE(std::isnan(got(i))) << "lag " << i;
    } else {
      EXPECT_NEAR(got(i), want(i), tolerance * (1.0 + std::fabs(want(i)))) << "lag " << i;
    }
  }
}

// Both methods give ccd_window's curve for the lines as given and the same
// curves for the same shuffles, whole and weighted codes alike, with
// conversations too short for the longest lags.
TEST(CcdNull, MethodsAgreeWithEachOtherAndWithTheWindowCurve) {
  for (double weight : {1.0, 0.37}) {
    const Table t = coded_table({40, 12, 3, 25}, 5, weight);
    const arma::vec stated = wexa::ccd_window(by_conversation(t), 40, 4).frob_unbiased_signed;
    const auto patterns = wexa::ccd_null_curves(t.lines, t.bounds, 40, 4, 7, 5, CcdNullMethod::patterns);
    const auto direct = wexa::ccd_null_curves(t.lines, t.bounds, 40, 4, 7, 5, CcdNullMethod::direct);
    expect_close(patterns.observed, stated);
    expect_close(direct.observed, stated, 0.0);
    ASSERT_EQ(patterns.null.n_cols, 7u);
    for (arma::uword r = 0; r < 7; ++r) expect_close(patterns.null.col(r), direct.null.col(r));
    // Shuffles keep which lags have a conversation long enough.
    EXPECT_TRUE(std::isnan(patterns.null(40, 0)) && std::isnan(stated(40)) && !std::isnan(stated(36)));
  }
}

// A shuffle depends only on (seed, replicate): a shorter run is the start of
// a longer one however the replicates fall over threads, and another seed
// draws other shuffles.
TEST(CcdNull, ShufflesDependOnlyOnSeedAndReplicate) {
  const Table t = coded_table({200, 150}, 4);
  const auto few = wexa::ccd_null_curves(t.lines, t.bounds, 6, 10, 3, 42);
  const auto many = wexa::ccd_null_curves(t.lines, t.bounds, 6, 10, 9, 42);
  EXPECT_TRUE(arma::approx_equal(few.null, many.null.cols(0, 2), "absdiff", 0.0));
  EXPECT_TRUE(arma::approx_equal(few.observed, many.observed, "absdiff", 0.0));
  const auto other = wexa::ccd_null_curves(t.lines, t.bounds, 6, 10, 3, 43);
  EXPECT_FALSE(arma::approx_equal(few.null, other.null, "absdiff", 0.0));
}

// Lines that are all alike give the observed curve exactly in every
// shuffle, so no lag can beat the null.
TEST(CcdNull, IdenticalLinesShuffleToTheObservedCurve) {
  Table t;
  t.lines = arma::mat(3, 60);
  t.lines.each_col() = arma::vec{1.0, 0.0, 2.0};
  t.bounds = {0, 30, 60};
  for (CcdNullMethod method : {CcdNullMethod::patterns, CcdNullMethod::direct}) {
    const auto curves = wexa::ccd_null_curves(t.lines, t.bounds, 5, 10, 4, 1, method);
    for (arma::uword r = 0; r < 4; ++r) {
      EXPECT_TRUE(arma::approx_equal(curves.null.col(r), curves.observed, "absdiff", 0.0));
    }
  }
}

TEST(CcdNull, EdgeShapes) {
  // No lines: every lag NaN. No codes: NaN as ccd_window gives.
  const Table none{arma::mat(4, 0), {0}};
  const auto empty = wexa::ccd_null_curves(none.lines, none.bounds, 3, 1, 2, 0);
  EXPECT_EQ(empty.null.n_rows, 4u);
  EXPECT_TRUE(empty.observed.has_nan() && empty.null.has_nan());
  const Table no_codes{arma::mat(0, 20), {0, 20}};
  EXPECT_TRUE(wexa::ccd_null_curves(no_codes.lines, no_codes.bounds, 2, 1, 1, 0).observed.has_nan());
  // No replicates: only the observed curve.
  const Table t = coded_table({30}, 3);
  EXPECT_EQ(wexa::ccd_null_curves(t.lines, t.bounds, 2, 1, 0, 0).null.n_cols, 0u);
}

TEST(CcdNull, RejectsBadArguments) {
  const Table t = coded_table({10, 10}, 3);
  const auto message = [&](std::int32_t window, std::int32_t overlap, std::int64_t reps,
                           std::vector<std::int64_t> bounds) {
    try {
      wexa::ccd_null_curves(t.lines, bounds, window, overlap, reps, 0);
    } catch (const std::invalid_argument& e) {
      return std::string(e.what());
    }
    return std::string("no error");
  };
  EXPECT_EQ(message(-1, 1, 1, t.bounds), "ccd_null_curves: max_window must be >= 0");
  EXPECT_EQ(message(2, 0, 1, t.bounds), "ccd_null_curves: min_overlap must be >= 1");
  EXPECT_EQ(message(2, 1, -1, t.bounds), "ccd_null_curves: replicates must be >= 0");
  EXPECT_EQ(message(2, 1, 1, {0, 10, 19}), "ccd_null_curves: boundaries must end at the number of lines 20, got 19");
}

}  // namespace

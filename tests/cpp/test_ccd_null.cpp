#include <gtest/gtest.h>

#include "ccd/ccd_null.hpp"
#include "ccd/ccd_window.hpp"

#include <cmath>
#include <cstdint>
#include <random>
#include <stdexcept>
#include <string>
#include <utility>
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
  t.lines.each_col() = arma::vec{1.0, 0.0, 1.0};
  const auto binary = wexa::ccd_null_curves(t.lines, t.bounds, 5, 10, 4, 1, CcdNullMethod::binary);
  for (arma::uword r = 0; r < 4; ++r) {
    EXPECT_TRUE(arma::approx_equal(binary.null.col(r), binary.observed, "absdiff", 0.0));
  }
}

// The rounding allowed in frob_sq_unbiased at lag l: u = frob^2 - chance is
// a difference of nearly equal numbers, and the error of frob^2 is that of
// the pooled cross-products (sums of many products, on the scale of the
// lag-0 covariance, frob(0)) times 2 frob(l). Relative to |u| it grows
// without bound for every method.
double unbiased_tolerance(const wexa::CcdWindowResult& r, arma::uword l) {
  return 1e-13 * r.frob(l) * r.frob(0);
}

// ccd_window's whole record, to rounding: frob to 1e-13 relative, weights
// exactly, frob_sq_unbiased as above.
void expect_same_record(const wexa::CcdWindowResult& got, const wexa::CcdWindowResult& want) {
  ASSERT_EQ(got.frob.n_elem, want.frob.n_elem);
  EXPECT_EQ(got.peak_lag, want.peak_lag);
  EXPECT_EQ(got.window_size, want.window_size);
  EXPECT_TRUE(arma::approx_equal(got.total_weight, want.total_weight, "absdiff", 0.0));
  for (arma::uword l = 0; l < want.frob.n_elem; ++l) {
    if (std::isnan(want.frob(l))) {
      EXPECT_TRUE(std::isnan(got.frob(l)) && std::isnan(got.frob_unbiased_signed(l))) << "lag " << l;
      continue;
    }
    EXPECT_NEAR(got.frob(l), want.frob(l), 1e-13 * want.frob(l)) << "lag " << l;
    EXPECT_NEAR(got.frob_sq_unbiased(l), want.frob_sq_unbiased(l), unbiased_tolerance(want, l)) << "lag " << l;
  }
}

// The shuffles of ccd_null_curves drawn here with the plain rule (v % bound,
// rejecting v below 2^64 mod bound), conversations in order: the curves of
// the fast draws must be those of these permutations.
std::vector<arma::mat> reference_shuffle(const Table& t, std::uint64_t seed, std::uint64_t replicate) {
  std::seed_seq sequence{static_cast<std::uint32_t>(seed), static_cast<std::uint32_t>(seed >> 32),
                         static_cast<std::uint32_t>(replicate), static_cast<std::uint32_t>(replicate >> 32)};
  std::mt19937_64 generator(sequence);
  std::vector<arma::mat> out;
  for (std::size_t c = 0; c + 1 < t.bounds.size(); ++c) {
    arma::mat lines = t.lines.cols(t.bounds[c], t.bounds[c + 1] - 1);
    for (std::uint64_t i = lines.n_cols; i > 1; --i) {
      std::uint64_t v = generator();
      while (v < (0 - i) % i) v = generator();
      lines.swap_cols(i - 1, v % i);
    }
    out.push_back(lines.t());
  }
  return out;
}

// The binary method against ccd_window, for the lines as given and for
// shuffles drawn by the reference rule: conversations shorter than the lags
// and than min_overlap, a single one, lengths off the 64-line words, more
// codes than a word holds, and a conversation too long for the draws' table
// of divisors.
TEST(CcdNull, BinaryMethodGivesTheWindowRecordOfEveryShuffle) {
  struct Shape {
    std::vector<std::int64_t> lengths;
    arma::uword codes;
    std::int32_t max_window, min_overlap;
  };
  const std::vector<Shape> shapes = {
      {{40, 12, 3, 25}, 5, 40, 4},        // lags no conversation reaches
      {{130}, 3, 6, 1},                    // one conversation; n = 1 never reached
      {{64, 65, 63, 1, 200}, 9, 20, 10},   // lengths across word boundaries
      {{90, 70}, 70, 8, 5},                // two words per line
      {{5, 7, 6}, 4, 3, 2},                // only short conversations
      {{(1 << 20) + 100}, 1, 2, 1},        // draws beyond the table
  };
  for (const Shape& shape : shapes) {
    const Table t = coded_table(shape.lengths, shape.codes);
    const auto binary = wexa::ccd_null_curves(t.lines, t.bounds, shape.max_window, shape.min_overlap, 3, 17,
                                              CcdNullMethod::binary);
    SCOPED_TRACE("codes " + std::to_string(shape.codes) + ", first length " + std::to_string(shape.lengths[0]));
    expect_same_record(binary.statistics, wexa::ccd_window(by_conversation(t), shape.max_window, shape.min_overlap));
    expect_close(binary.observed, binary.statistics.frob_unbiased_signed, 0.0);
    for (std::uint64_t r = 0; r < 3; ++r) {
      wexa::CcdWindowResult want = wexa::ccd_window(reference_shuffle(t, 17, r), shape.max_window,
                                                    shape.min_overlap);
      const arma::vec& d = want.frob_unbiased_signed;
      for (arma::uword l = 0; l < d.n_elem; ++l) {
        if (std::isnan(d(l))) {
          EXPECT_TRUE(std::isnan(binary.null(l, r)));
        } else {
          // d = sign(u) sqrt(|u|): u as above.
          EXPECT_NEAR(binary.null(l, r) * std::fabs(binary.null(l, r)), d(l) * std::fabs(d(l)),
                      unbiased_tolerance(want, l))
              << "shuffle " << r << " lag " << l;
        }
      }
    }
  }
}

// Codes of 0 and 1 take the binary method unless told otherwise; any other
// value (a weight, NaN) keeps the others, and asking for it then is an error.
TEST(CcdNull, BinaryMethodOnlyForZeroOneCodes) {
  const Table t = coded_table({50, 30}, 4);
  const auto automatic = wexa::ccd_null_curves(t.lines, t.bounds, 5, 3, 2, 1);
  const auto binary = wexa::ccd_null_curves(t.lines, t.bounds, 5, 3, 2, 1, CcdNullMethod::binary);
  EXPECT_TRUE(arma::approx_equal(automatic.null, binary.null, "absdiff", 0.0));
  for (double other : {0.5, 2.0, arma::datum::nan}) {
    Table odd = t;
    odd.lines(2, 40) = other;
    try {
      wexa::ccd_null_curves(odd.lines, odd.bounds, 5, 3, 2, 1, CcdNullMethod::binary);
      ADD_FAILURE() << "accepted " << other;
    } catch (const std::invalid_argument& e) {
      EXPECT_EQ(std::string(e.what()), "ccd_null_curves: the binary method needs codes that are all 0 or 1");
    }
    const auto kept = wexa::ccd_null_curves(odd.lines, odd.bounds, 5, 3, 2, 1);
    expect_same_record(kept.statistics, wexa::ccd_window(by_conversation(odd), 5, 3));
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

/*
 * Checks the lag curves of ccd_window against a slow reference that recomputes each lag straight
 * from the formula. One grid of conversation sets, window lengths and overlap thresholds goes
 * through both, and either the same error text or the same numbers must come out. Peak and window
 * selection is not compared there: it has its own table of hand-made curves, passed straight to
 * select_peak_and_window. A last test asks for a window too large to allocate.
 */
#include <gtest/gtest.h>

#include "ccd/ccd_window.hpp"

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using Conversations = std::vector<arma::mat>;
constexpr double nan = std::numeric_limits<double>::quiet_NaN();

// The statistics of one lag as defined: both row blocks copied out, Armadillo's
// column means, the centred blocks' sums of squares as dot products.
void lag_statistics_by_definition(const Conversations& cs, arma::uword k, int lag, int min_overlap,
                                  wexa::CcdWindowResult& r) {
  arma::mat s(k, k, arma::fill::zeros);
  double w = 0.0, b = 0.0;
  for (const arma::mat& x : cs) {
    const int t = static_cast<int>(x.n_rows);
    // Signed arithmetic, so n goes to zero or below once the lag reaches the conversation's
    // length. A threshold of 1 or more skips such a conversation; with 0 or less it can get
    // through, and the row selection below then throws, which the grid counts as an expected
    // outcome.
    const int n = t - lag;
    if (n < min_overlap) continue;
    const arma::mat later = x.rows(lag, t - 1);
    const arma::mat earlier = x.rows(0, n - 1);
    const arma::rowvec ml = arma::mean(later, 0);
    const arma::rowvec me = arma::mean(earlier, 0);
    const arma::mat q = (earlier.t() * later) / static_cast<double>(n) - me.t() * ml;
    const arma::mat cl = later.each_row() - ml;
    const arma::mat ce = earlier.each_row() - me;
    const double ssl = arma::dot(cl, cl), sse = arma::dot(ce, ce);
    s += static_cast<double>(n) * q;
    w += n;
    // The part of the squared norm expected by chance, weighted by n. With one conversation, n =
    // 10 and spreads 2 and 3, b is 60 and b / w^2 is 0.6. A single pair (n = 1) gives 0/0, so both
    // unbiased values become NaN while frob stays finite.
    b += (sse / (n - 1.0)) * (ssl / (n - 1.0)) * n;
  }
  // If no conversation qualified, the lag keeps the caller's initial values: NaN statistics and
  // weight 0.
  if (w > 0) {
    const arma::mat sbar = s / w;
    const double h = arma::dot(sbar, sbar);
    const double u = h - b / (w * w);
    r.frob(lag) = std::sqrt(h);
    r.frob_sq_unbiased(lag) = u;
    r.frob_unbiased_signed(lag) = std::sqrt(std::fabs(u)) * (u > 0 ? 1.0 : (u < 0 ? -1.0 : 0.0));
    r.total_weight(lag) = w;
  }
}

std::string outcome_error(const std::function<void()>& f) {
  try {
    // out_of_range derives from logic_error, so it has to be caught first or its kind would be
    // lost from the text.
    f();
  } catch (const std::out_of_range& e) {
    return std::string("out_of_range: ") + e.what();
  } catch (const std::logic_error& e) {
    return std::string("logic_error: ") + e.what();
  }
  return "";
}

void expect_close(const arma::vec& got, const arma::vec& want, const std::string& what) {
  ASSERT_EQ(got.n_elem, want.n_elem) << what;
  for (arma::uword i = 0; i < got.n_elem; ++i) {
    if (std::isnan(want(i))) {
      EXPECT_TRUE(std::isnan(got(i))) << what << "[" << i << "]";
    } else {
      // Absolute near zero and relative for large values: a wanted 99 allows 1e-10.
      EXPECT_NEAR(got(i), want(i), 1e-12 * (1.0 + std::fabs(want(i)))) << what << "[" << i << "]";
    }
  }
}

// Mixed lengths (some too short for some lags, some of a single turn at a
// lag), other column counts, empty conversations, every threshold sign:
// the per-lag statistics agree with the definition, and the first failing
// (lag, conversation) gives the same error.
TEST(CcdWindow, LagStatisticsAgreeWithTheDefinition) {
  arma::arma_rng::set_seed(3);
  const std::vector<Conversations> sets = {
      {arma::randn(30, 3), arma::round(arma::randu(13, 3) * 3.0), arma::randn(8, 3) + 50.0, arma::randn(5, 3)},
      {arma::mat(0, 0), arma::randn(12, 2), arma::randn(6, 2)},
      {arma::randn(9, 2), arma::randn(3, 2), arma::randn(2, 4)},
      {arma::randn(9, 2), arma::mat(7, 0)},
      {arma::randn(4, 1), arma::mat(0, 1)},
  };
  int compared = 0, failed = 0;
  for (const Conversations& cs : sets) {
    for (int max_window : {-1, 0, 3, 10}) {
      for (int min_overlap : {-2, 0, 1, 2, 5}) {
        // A negative max_window still leaves lag 0, so -1 expects the same single lag as 0.
        const int n_lags = std::max(max_window, 0) + 1;
        // The first conversation that has columns sets the size, so a leading 0 x 0 matrix does
        // not. A later one with another column count fails only if it passes the threshold: the 2
        // x 4 matrix is skipped at min_overlap 5 but raises an error at 2.
        arma::uword k = 0;
        for (const arma::mat& x : cs) {
          if (x.n_cols != 0) {
            k = x.n_cols;
            break;
          }
        }
        wexa::CcdWindowResult want;
        want.frob = arma::vec(n_lags).fill(nan);
        want.frob_sq_unbiased = want.frob;
        want.frob_unbiased_signed = want.frob;
        want.total_weight = arma::vec(n_lags, arma::fill::zeros);
        const std::string want_error = outcome_error([&] {
          for (int lag = 0; lag < n_lags; ++lag) lag_statistics_by_definition(cs, k, lag, min_overlap, want);
        });
        wexa::CcdWindowResult got;
        const std::string got_error = outcome_error([&] { got = wexa::ccd_window(cs, max_window, min_overlap); });
        const std::string what = std::to_string(cs.size()) + " conversations, max_window " +
                                 std::to_string(max_window) + ", min_overlap " + std::to_string(min_overlap);
        EXPECT_EQ(got_error, want_error) << what;
        // After an error the reference is only partly filled, so numbers are compared only when
        // neither side should throw.
        if (want_error.empty()) {
          expect_close(got.frob, want.frob, what + " frob");
          expect_close(got.frob_sq_unbiased, want.frob_sq_unbiased, what + " frob_sq_unbiased");
          expect_close(got.frob_unbiased_signed, want.frob_unbiased_signed, what + " frob_unbiased_signed");
          expect_close(got.total_weight, want.total_weight, what + " total_weight");
          EXPECT_TRUE(arma::approx_equal(got.lag, arma::regspace<arma::vec>(0, n_lags - 1), "absdiff", 0.0));
        } else {
          ++failed;
        }
        ++compared;
      }
    }
  }
  // The grid must contain both failing and succeeding cases, or one of the two comparisons would
  // never have run.
  EXPECT_GT(failed, 0);
  EXPECT_LT(failed, compared);
}

struct PeakCase {
  const char* name;
  std::vector<double> d;
  int peak;
  int window;
};

TEST(CcdWindow, PeakAndWindowRules) {
  const double inf = std::numeric_limits<double>::infinity();
  // The expected window is the first lag after the peak at no more than half its value, else the
  // last finite lag. In the moving-peak case 0.35 / 0.6 is above one half, so 4 is there as the
  // last finite lag. With no positive value past lag 0 the result is peak 0, window 1.
  const PeakCase cases[] = {
      {"tie keeps the earlier lag", {9.0, 0.4, 0.8, 0.8, 0.3}, 2, 4},
      {"lag 0 is never the peak", {5.0, -0.1, 0.0, nan}, 0, 1},
      {"infinite values are passed over", {0.0, inf, 0.2, 0.05}, 2, 3},
      {"half of the peak qualifies", {0.0, 1.0, 0.5}, 1, 2},
      {"never halves: last finite lag", {0.0, 1.0, 0.9, nan, 0.7, nan}, 1, 4},
      {"a NaN ratio does not end the window", {0.0, 0.2, nan, 0.09}, 1, 3},
      {"a later, larger value moves the peak", {0.0, 0.3, 0.1, 0.6, 0.35}, 3, 4},
      {"only lag 0", {3.0}, 0, 1},
  };
  for (const PeakCase& c : cases) {
    wexa::CcdWindowResult r;
    r.frob_unbiased_signed = arma::vec(c.d);
    wexa::select_peak_and_window(r);
    EXPECT_EQ(r.peak_lag, c.peak) << c.name;
    EXPECT_EQ(r.window_size, c.window) << c.name;
  }
}

TEST(CcdWindow, SizeBeyondMemoryIsRefusedBeforeAllocating) {
  // This asks for 2^31 lags, one more than a 32-bit signed integer holds; at 8 bytes each, a
  // single curve would take 16 GiB.
  EXPECT_THROW(wexa::ccd_window({arma::randn(30, 2)}, std::numeric_limits<std::int32_t>::max(), 5),
               std::bad_alloc);
}

}  // namespace

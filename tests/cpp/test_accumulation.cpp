/*
 * Checks the order in which connections are enumerated and compares accumulate_stanza with a slow
 * reference that sums every window afresh. Each data set goes through expect_literal_results,
 * which runs both over a fixed list of windows and all mode combinations and hands the pairs to
 * expect_identical. That comparison is bitwise, so a faster algorithm passes only if it also
 * rounds like the reference. The remaining tests cover transposed input, empty shapes and rejected
 * arguments.
 */
#include <gtest/gtest.h>

#include "accumulation/connection_keys.hpp"
#include "accumulation/stanza.hpp"
#include "foundations/errors.hpp"
#include "test_support.hpp"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <new>
#include <stdexcept>
#include <string>

namespace {

using test_support::message_of;

using wexa::unbounded_window;

// Pins the order of the columns: the second code varies slowest, so four codes give 01, 02, 12,
// 03, 13, 23. pair_products and the vectorised matrix in literal_stanza follow the same order.
TEST(ConnectionKeys, EnumerateTheLayouts) {
  using Entries = std::vector<arma::uword>;
  const auto entries = [](const wexa::IndexVec& v) { return arma::conv_to<Entries>::from(v); };
  const wexa::ConnectionKey u = wexa::undirected_key(4, false);
  EXPECT_EQ(entries(u.from), (Entries{0, 0, 1, 0, 1, 2}));
  EXPECT_EQ(entries(u.to), (Entries{1, 2, 2, 3, 3, 3}));
  const wexa::ConnectionKey d = wexa::undirected_key(3, true);
  EXPECT_EQ(entries(d.from), (Entries{0, 0, 1, 0, 1, 2}));
  EXPECT_EQ(entries(d.to), (Entries{0, 1, 1, 2, 2, 2}));
  const wexa::ConnectionKey o = wexa::directed_key(2);
  EXPECT_EQ(entries(o.from), (Entries{0, 1, 0, 1}));
  EXPECT_EQ(entries(o.to), (Entries{0, 0, 1, 1}));
  // A single code has no partner and zero codes have no pairs, so both layouts are empty rather
  // than errors.
  EXPECT_TRUE(wexa::undirected_key(1, false).from.is_empty());
  EXPECT_TRUE(wexa::directed_key(0).to.is_empty());
}

TEST(ConnectionKeys, NegativeCountsAndHugeLayouts) {
  EXPECT_EQ(message_of<std::invalid_argument>([] { wexa::undirected_key(-1, true); }),
            "undirected_key: n_codes must be >= 0");
  EXPECT_EQ(message_of<std::invalid_argument>([] { wexa::directed_key(-7); }), "directed_key: n_codes must be >= 0");
  // Caught by hand because EXPECT_THROW cannot look at the message. unbounded_window serves here
  // merely as a huge number of codes.
  try {
    wexa::directed_key(unbounded_window);
    FAIL() << "expected an allocation error";
  } catch (const std::bad_alloc& e) {
    EXPECT_STREQ(e.what(), "directed_key: requested size is too large");
  }
  EXPECT_THROW(wexa::undirected_key(unbounded_window, false), wexa::SizeTooLarge);
}

// ---------------------------------------------------------------------------
// The accumulation as written: every window summed afresh with Armadillo.

arma::rowvec pair_products(const arma::rowvec& v) {
  const arma::uword k = v.n_elem;
  arma::rowvec p(k > 1 ? k * (k - 1) / 2 : 0);
  arma::uword col = 0;
  // b is the outer loop, so the products come out in the order of undirected_key without
  // self-connections.
  for (arma::uword b = 1; b < k; ++b) {
    for (arma::uword a = 0; a < b; ++a) p(col++) = v(b) * v(a);
  }
  return p;
}

// Undirected rows are the pair products of the whole window's sums less those of the lines around
// the focal one, which leaves the pairs that involve the focal line. With one earlier line (1, 2)
// and the focal line (1, 1), the sums (2, 3) give 6, and 6 - 2 = 4.
arma::mat literal_stanza(const arma::mat& codes, std::int32_t wb, std::int32_t wf, bool binary, bool ordered) {
  const std::int64_t n = codes.n_rows;
  const arma::uword k = codes.n_cols;
  arma::mat out(n, ordered ? k * k : (k > 1 ? k * (k - 1) / 2 : 0), arma::fill::zeros);
  for (std::int64_t i = 0; i < n; ++i) {
    const std::int64_t s = wb == unbounded_window ? 0 : wb == 0 ? i : std::max<std::int64_t>(0, i - wb + 1);
    if (ordered) {
      const arma::rowvec f = codes.row(i);
      // g sums only the lines before the focal one. When there are none, rows(s, i - 1) would be
      // an invalid range, so zeros stand in.
      const arma::rowvec g =
          s < i ? arma::rowvec(arma::sum(codes.rows(s, i - 1), 0)) : arma::rowvec(k, arma::fill::zeros);
      // Pairs within the focal line count half in each direction, and a code does not connect to
      // itself there. With g = (3, 0) and f = (1, 2), m is [3 7; 1 0], stored by column as 3, 1,
      // 7, 0.
      arma::mat d = f.t() * f;
      d.diag().zeros();
      const arma::mat m = g.t() * f + 0.5 * d;
      out.row(i) = arma::vectorise(m).t();
      continue;
    }
    const std::int64_t e = (wf == unbounded_window || i + wf >= n) ? n - 1 : (wf <= 0 ? i : i + wf);
    const arma::mat win = codes.rows(s, e);
    const std::int64_t w = e - s + 1;
    arma::rowvec p = pair_products(arma::sum(win, 0));
    const std::int64_t h = w - wf - 1;
    if (w > 0 && wb > 1 && i != 0 && h > 0) p -= pair_products(arma::sum(win.head_rows(h), 0));
    if (wf > 0 && e <= n - 1 && e - i > 0) p -= pair_products(arma::sum(win.tail_rows(e - i), 0));
    out.row(i) = p;
  }
  // Only positive entries become 1. Negative values, zeros and NaN, for which the comparison is
  // false, stay as they are.
  if (binary) out.elem(arma::find(out > 0.0)).ones();
  return out;
}

// Same element by element: NaN where the other has NaN (payloads aside),
// elsewhere the same bits, signed zeros included.
void expect_identical(const arma::mat& got, const arma::mat& want, const std::string& where) {
  // A failed ASSERT leaves only this helper, so the caller goes on with its next window. The sizes
  // come first because the loop indexes got by want's element count.
  ASSERT_EQ(got.n_rows, want.n_rows) << where;
  ASSERT_EQ(got.n_cols, want.n_cols) << where;
  for (arma::uword j = 0; j < want.n_elem; ++j) {
    const double a = got(j);
    const double b = want(j);
    if (std::isnan(b)) {
      ASSERT_TRUE(std::isnan(a)) << where << " element " << j;
    } else {
      ASSERT_EQ(std::memcmp(&a, &b, sizeof a), 0) << where << " element " << j << ": " << a << " vs " << b;
    }
  }
}

struct Windows {
  std::int32_t back;
  std::int32_t forward;
};

constexpr Windows windows[] = {{0, 0}, {1, 0}, {2, 0},  {3, 1},  {5, 2}, {4, 9}, {30, 3},
                               {unbounded_window, 0},   {unbounded_window, 3}, {2, unbounded_window},
                               {unbounded_window, unbounded_window}};

// Runs 11 windows in 4 modes, 44 comparisons per table. The reference ignores win.forward when
// ordered, so these also require that it has no effect there.
void expect_literal_results(const arma::mat& codes, const std::string& data) {
  for (const Windows& win : windows) {
    for (bool ordered : {false, true}) {
      for (bool binary : {false, true}) {
        const std::string where = data + " back " + std::to_string(win.back) + " forward " +
                                  std::to_string(win.forward) + (ordered ? " ordered" : " undirected") +
                                  (binary ? " binary" : "");
        expect_identical(wexa::accumulate_stanza(codes, win.back, win.forward, binary, ordered),
                         literal_stanza(codes, win.back, win.forward, binary, ordered), where);
      }
    }
  }
}

TEST(AccumulateStanza, SmallIntegerCodesAreIdenticalToTheLiteralAlgorithm) {
  arma::arma_rng::set_seed(11);
  arma::mat codes = arma::floor(arma::randu(37, 5) * 5.0) - 2.0;
  // Negative zeros are planted because sums and products carry the sign of a zero, and the
  // comparison sees it.
  codes(3, 1) = -0.0;
  codes(4, 2) = -0.0;
  expect_literal_results(codes, "small integers");
}

// Real values and integers whose magnitudes add up past 2^53 are rounded on
// the way: only Armadillo's own order of summation gives the same bits.
TEST(AccumulateStanza, RealAndHugeCodesAreIdenticalToTheLiteralAlgorithm) {
  arma::arma_rng::set_seed(12);
  arma::mat codes = arma::randn(41, 4);
  // Multiples of 1e15 from -3 to 3: four lines of 3e15 already sum to 1.2e16, beyond 2^53, about
  // 9.007e15.
  codes.col(1) = arma::floor(arma::randu(41) * 7.0 - 3.0) * 1e15 + arma::floor(arma::randu(41) * 3.0);
  codes.col(2) %= arma::conv_to<arma::vec>::from(arma::randu(41) < 0.5);  // many exact zeros
  codes.col(3) = arma::floor(arma::randu(41) * 3.0);
  expect_literal_results(codes, "real and huge");
}

TEST(AccumulateStanza, NonFiniteCodesAreIdenticalToTheLiteralAlgorithm) {
  arma::arma_rng::set_seed(13);
  arma::mat codes = arma::floor(arma::randu(33, 4) * 4.0) - 1.0;
  const double inf = arma::datum::inf;
  codes(2, 0) = arma::datum::nan;
  codes(5, 1) = inf;
  codes(6, 1) = -inf;
  codes(20, 1) = inf;
  codes(9, 2) = -inf;
  codes(30, 3) = arma::datum::nan;
  codes(31, 3) = 0.5;  // a non-integer code with a NaN
  expect_literal_results(codes, "non-finite");
}

TEST(AccumulateStanza, TransposedStorageGivesTheTransposedResult) {
  arma::arma_rng::set_seed(14);
  const arma::mat codes = arma::floor(arma::randu(20, 4) * 3.0);
  for (bool ordered : {false, true}) {
    const arma::mat direct = wexa::accumulate_stanza(codes, 3, 2, false, ordered);
    const arma::mat transposed = wexa::accumulate_stanza_transposed(codes.t(), 3, 2, false, ordered);
    expect_identical(transposed.t(), direct, ordered ? "ordered" : "undirected");
  }
}

TEST(AccumulateStanza, ShapesWithoutEntries) {
  for (bool ordered : {false, true}) {
    // No lines, and lines without codes (no connections, or one code alone).
    const auto shape = [&](arma::uword lines, arma::uword codes) {
      return arma::size(wexa::accumulate_stanza(arma::mat(lines, codes), 2, 1, true, ordered));
    };
    // Four codes give 4 * 4 = 16 ordered connections or 4 * 3 / 2 = 6 undirected ones, even
    // without lines.
    EXPECT_EQ(shape(0, 4), arma::size(0, ordered ? 16 : 6));
    EXPECT_EQ(shape(5, 0), arma::size(5, 0));
    EXPECT_EQ(shape(5, 1), arma::size(5, ordered ? 1 : 0));
  }
}

TEST(AccumulateStanza, NegativeWindowsAreRejected) {
  const arma::mat codes(3, 3, arma::fill::ones);
  EXPECT_EQ(message_of<std::invalid_argument>([&] { wexa::accumulate_stanza(codes, -1, 0, true, true); }),
            "accumulate_stanza: window_back must be >= 0");
  EXPECT_EQ(message_of<std::invalid_argument>([&] { wexa::accumulate_stanza(codes, 1, -3, true, false); }),
            "accumulate_stanza: window_forward must be >= 0");
  // A negative forward window is accepted when ordered, the mode that looks only backwards.
  EXPECT_NO_THROW(wexa::accumulate_stanza(codes, 1, -3, true, true));
}

}  // namespace

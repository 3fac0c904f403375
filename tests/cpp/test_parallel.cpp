// Work split over the cores: every range exactly once, errors carried back,
// and results that do not depend on how many cores took part.
#include <gtest/gtest.h>

#include "accumulation/grouped.hpp"
#include "accumulation/stanza.hpp"
#include "foundations/parallel.hpp"
#include "nodes/node_weights.hpp"
#include "rotation/svd_rotation.hpp"
#include "test_support.hpp"

#include <sched.h>

#include <algorithm>
#include <atomic>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using test_support::bitwise_equal;
using test_support::message_of;

// Runs `call` with this process pinned to its first core, so that
// available_threads() is 1, and restores the affinity afterwards.
template <typename Call>
auto on_one_core(Call call) {
  cpu_set_t all;
  CPU_ZERO(&all);
  EXPECT_EQ(sched_getaffinity(0, sizeof all, &all), 0);
  int first = 0;
  while (first < CPU_SETSIZE && !CPU_ISSET(first, &all)) ++first;
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(first, &one);
  EXPECT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
  EXPECT_EQ(wexa::available_threads(), 1u);
  auto result = call();
  EXPECT_EQ(sched_setaffinity(0, sizeof all, &all), 0);
  return result;
}

TEST(ParallelRanges, CoverEveryItemOnceAndCarryErrorsBack) {
  for (const std::uint64_t n : {0u, 1u, 7u, 1000u, 100001u}) {
    for (const std::uint64_t min_chunk : {0u, 1u, 10u, 1u << 20}) {
      std::vector<std::atomic<int>> seen(n);
      wexa::parallel_ranges(n, min_chunk, [&](std::uint64_t b, std::uint64_t e) {
        for (std::uint64_t i = b; i < e; ++i) ++seen[i];
      });
      for (std::uint64_t i = 0; i < n; ++i) ASSERT_EQ(seen[i].load(), 1) << n << " " << min_chunk << " " << i;
    }
  }
  const std::string message = message_of<std::runtime_error>([] {
    wexa::parallel_ranges(100000, 1, [](std::uint64_t b, std::uint64_t) {
      throw std::runtime_error(b == 0 ? "first range" : "later range");
    });
  });
  EXPECT_EQ(message, "first range");
}

TEST(ParallelItems, TakeEveryItemOnceAndCarryTheSmallestItemsErrorBack) {
  for (const std::uint64_t n : {0u, 1u, 2u, 7u, 1000u}) {
    std::vector<std::atomic<int>> seen(n);
    wexa::parallel_items(n, [&](std::uint64_t i) { ++seen[i]; });
    for (std::uint64_t i = 0; i < n; ++i) ASSERT_EQ(seen[i].load(), 1) << n << " " << i;
  }
  // Every item below the smallest that throws was taken before it and runs
  // to its end, so the error is the same whichever thread meets it first.
  for (int round = 0; round < 20; ++round) {
    const std::string message = message_of<std::runtime_error>([] {
      wexa::parallel_items(1000, [](std::uint64_t i) {
        if (i == 3 || i >= 7) throw std::runtime_error("item " + std::to_string(i));
      });
    });
    ASSERT_EQ(message, "item 3");
  }
}

// Large enough that every operation splits its work on a machine with more
// than one core.
TEST(ParallelRanges, ResultsDoNotDependOnTheNumberOfCores) {
  arma::arma_rng::set_seed(21);
  arma::mat integer_codes = arma::conv_to<arma::mat>::from(arma::randu(6, 20000) < 0.3);
  arma::mat real_codes = integer_codes % arma::randu(6, 20000);
  for (const arma::mat* lines : {&integer_codes, &real_codes}) {
    for (const std::int32_t back : {1, 4, wexa::unbounded_window}) {
      for (const bool ordered : {false, true}) {
        auto run = [&] { return wexa::accumulate_stanza_transposed(*lines, back, 2, false, ordered); };
        EXPECT_TRUE(bitwise_equal(on_one_core(run), run())) << back << " " << ordered;
      }
    }
  }

  const arma::mat data = arma::randn(100, 3000);  // 3000 rows of 100, transposed
  const arma::vec axis = arma::normalise(arma::randn(100));
  auto deflated = [&] { return wexa::deflate_transposed(data, axis); };
  const arma::mat split = deflated();
  EXPECT_TRUE(bitwise_equal(on_one_core(deflated), split));
  EXPECT_TRUE(test_support::rounding_equal(split.t(), wexa::deflate(data.t(), axis)));

  const arma::mat unit_line_weights = arma::randu(45, 40000);  // 10 codes, 40000 units
  auto weights = [&] { return wexa::undirected_node_weights(wexa::units_in_columns(unit_line_weights)); };
  EXPECT_TRUE(bitwise_equal(on_one_core(weights), weights()));
}

// Units are split over the cores; a unit's rows must still be added in line
// order, so real codes give the same bits as on one core. Units here recur
// across conversations, and a few units hold most lines (uneven split).
TEST(ParallelRanges, GroupedSumsDoNotDependOnTheNumberOfCores) {
  arma::arma_rng::set_seed(22);
  const arma::uword n = 60000;
  const arma::mat integer_lines = arma::conv_to<arma::mat>::from(arma::randu(7, n) < 0.3);
  const arma::mat real_lines = integer_lines % arma::randu(7, n);
  std::vector<std::int64_t> bounds{0};
  while (bounds.back() < static_cast<std::int64_t>(n)) {
    bounds.push_back(std::min<std::int64_t>(n, bounds.back() + 1 + (bounds.size() * 37) % 150));
  }
  std::vector<std::int64_t> unit(n);
  for (arma::uword i = 0; i < n; ++i) unit[i] = i % 3 == 0 ? static_cast<std::int64_t>(i % 5) : (i * 7919) % 1000;
  for (const arma::mat* lines : {&integer_lines, &real_lines}) {
    const wexa::GroupedLines g{*lines, bounds, unit, 1000};
    for (const std::int32_t back : {1, 4, wexa::unbounded_window}) {
      for (const bool ordered : {false, true}) {
        auto run = [&] { return wexa::accumulate_grouped_stanza(g, back, 2, !ordered, ordered); };
        EXPECT_TRUE(bitwise_equal(on_one_core(run), run())) << back << " " << ordered;
      }
    }
  }
}

TEST(DeflateTransposed, ReportsALengthMismatchAsTheLibraryProductDoes) {
  const arma::mat lines(3, 5, arma::fill::ones);
  const std::string want = message_of<std::logic_error>([] {
    const arma::mat d(5, 3, arma::fill::ones);
    return wexa::deflate(d, arma::vec(2, arma::fill::ones));
  });
  EXPECT_EQ(message_of<std::logic_error>([&] { return wexa::deflate_transposed(lines, arma::vec(2, arma::fill::ones)); }),
            want);
  EXPECT_EQ(want, "matrix multiplication: incompatible matrix dimensions: 5x3 and 2x1");
  EXPECT_TRUE(wexa::deflate_transposed(arma::mat(3, 0), arma::vec(3, arma::fill::ones)).is_empty());
}

}  // namespace

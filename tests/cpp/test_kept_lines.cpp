#include <gtest/gtest.h>

#include "accumulation/stanza.hpp"
#include "contributions/kept_lines.hpp"
#include "test_support.hpp"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <map>
#include <stdexcept>
#include <tuple>
#include <utility>
#include <vector>

namespace {

using test_support::message_of;
using wexa::GroupedLines;
using wexa::KeptLineNumbers;
using wexa::KeptLines;
using wexa::unbounded_window;

struct Table {
  arma::mat codes;  // n x k
  std::vector<std::int64_t> bounds;
  std::vector<std::int64_t> unit;
  std::int64_t n_units;
  std::vector<std::int64_t> tie;
};

KeptLines kept(const Table& t, std::int32_t back, bool binary, bool ordered, std::int64_t keep) {
  const arma::mat lines = t.codes.t();
  return wexa::keep_strongest_lines(GroupedLines{lines, t.bounds, t.unit, t.n_units}, t.tie, back, binary, ordered,
                                    keep);
}

// Lines of 0/1 codes (and a count) in conversations of 1 to 40 lines, units
// spread over them, ties keyed against the line order so that the key and
// not the position decides.
Table random_table(arma::uword n, arma::uword seed) {
  arma::arma_rng::set_seed(seed);
  Table t;
  t.codes = arma::conv_to<arma::mat>::from(arma::randu<arma::mat>(n, 5) < 0.35);
  t.codes.col(4) *= 2.0;
  t.bounds = {0};
  while (t.bounds.back() < static_cast<std::int64_t>(n)) {
    t.bounds.push_back(std::min<std::int64_t>(n, t.bounds.back() + 1 + (t.bounds.size() * 13) % 40));
  }
  t.n_units = 1 + static_cast<std::int64_t>(n) / 25;
  for (arma::uword i = 0; i < n; ++i) {
    t.unit.push_back(static_cast<std::int64_t>((i * 7 + i / 5) % t.n_units));
    t.tie.push_back(static_cast<std::int64_t>((i * 7919) % n));
  }
  return t;
}

struct Entry {
  std::int64_t unit, connection, focal;
  double weight;
  std::int64_t tie;
};

// Every nonzero entry of accumulate_stanza's rows, conversation by
// conversation, ranked and cut to `keep` per unit and connection.
std::vector<Entry> reference(const Table& t, std::int32_t back, bool binary, bool ordered, std::int64_t keep) {
  std::vector<Entry> all;
  for (std::size_t c = 0; c + 1 < t.bounds.size(); ++c) {
    const arma::mat rows = wexa::accumulate_stanza(t.codes.rows(t.bounds[c], t.bounds[c + 1] - 1), back, 0, binary,
                                                   ordered);
    for (arma::uword r = 0; r < rows.n_rows; ++r) {
      const std::int64_t line = t.bounds[c] + static_cast<std::int64_t>(r);
      for (arma::uword j = 0; j < rows.n_cols; ++j) {
        if (rows(r, j) != 0.0) all.push_back({t.unit[line], static_cast<std::int64_t>(j), line, rows(r, j), t.tie[line]});
      }
    }
  }
  std::sort(all.begin(), all.end(), [](const Entry& x, const Entry& y) {
    return std::make_tuple(x.unit, x.connection, -x.weight, x.tie, x.focal) <
           std::make_tuple(y.unit, y.connection, -y.weight, y.tie, y.focal);
  });
  std::vector<Entry> out;
  std::map<std::pair<std::int64_t, std::int64_t>, std::int64_t> taken;
  for (const Entry& e : all) {
    if (taken[{e.unit, e.connection}]++ < keep) out.push_back(e);
  }
  return out;
}

std::int64_t conversation_of(const Table& t, std::int64_t line) {
  return static_cast<std::int64_t>(std::upper_bound(t.bounds.begin(), t.bounds.end(), line) - t.bounds.begin()) - 1;
}

// Ties among equal weights are the rule in binary mode, and the large table
// is split over the cores: the kept set and order must still be the ranking
// of every contribution.
class KeptLinesRanking
    : public ::testing::TestWithParam<std::tuple<arma::uword, std::int32_t, bool, bool, std::int64_t>> {};

TEST_P(KeptLinesRanking, AreTheStrongestOfEveryRowRankedByWeightThenTieKey) {
  const auto [n, back, binary, ordered, keep] = GetParam();
  const Table t = random_table(n, 11);
  const KeptLines got = kept(t, back, binary, ordered, keep);
  const std::vector<Entry> want = reference(t, back, binary, ordered, keep);
  ASSERT_EQ(got.unit.size(), want.size());
  const arma::uword k = t.codes.n_cols;
  for (std::size_t r = 0; r < want.size(); ++r) {
    ASSERT_EQ(got.unit[r], want[r].unit) << r;
    ASSERT_EQ(got.connection[r], want[r].connection) << r;
    ASSERT_EQ(got.focal[r], want[r].focal) << r;
    ASSERT_EQ(got.weight[r], want[r].weight) << r;
    ASSERT_EQ(got.conversation[r], conversation_of(t, got.focal[r])) << r;
    // The earlier line lies in the focal line's window and carries a code
    // of the connection.
    const std::int64_t e = got.earlier[r];
    const std::int64_t i = got.focal[r];
    ASSERT_LE(e, i);
    ASSERT_EQ(conversation_of(t, e), got.conversation[r]);
    if (back != unbounded_window) {
      ASSERT_GT(e, i - std::max<std::int32_t>(back, 1));
    }
    const auto j = static_cast<arma::uword>(got.connection[r]);
    arma::uword a = 0, b = 0;
    if (ordered) {
      a = j % k;
      b = j / k;
    } else {
      while ((b + 1) * b / 2 <= j) ++b;
      a = j - b * (b - 1) / 2;
    }
    ASSERT_TRUE(t.codes(e, a) > 0 || t.codes(e, b) > 0) << r;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Settings, KeptLinesRanking,
    ::testing::Values(std::make_tuple(arma::uword{300}, 4, true, false, std::int64_t{3}),
                      std::make_tuple(arma::uword{300}, 4, false, false, std::int64_t{2}),
                      std::make_tuple(arma::uword{300}, 1, true, false, std::int64_t{5}),
                      std::make_tuple(arma::uword{300}, unbounded_window, false, true, std::int64_t{3}),
                      std::make_tuple(arma::uword{300}, 3, true, true, std::int64_t{1}),
                      std::make_tuple(arma::uword{300}, 2, true, false, std::int64_t{1000}),
                      std::make_tuple(arma::uword{20000}, 4, true, false, std::int64_t{5}),
                      std::make_tuple(arma::uword{20000}, 3, false, true, std::int64_t{4})));

// In binary mode with ties that rise in line order (data rows of a table
// grouped by a stable sort) the lines are kept first come, first kept;
// codes below zero or ties that fall within a unit take the ranked pass.
// Either way the result is that of the ranked pass, column for column.
enum class Ties { rising, equal_pairs, falling_in_a_unit };

class KeptLinesFirstCome
    : public ::testing::TestWithParam<std::tuple<arma::uword, std::int32_t, bool, std::int64_t, Ties, bool>> {};

TEST_P(KeptLinesFirstCome, KeepsWhatTheRankedPassKeeps) {
  const auto [n, back, ordered, keep, ties, negative_code] = GetParam();
  Table t = random_table(n, 3);
  for (arma::uword i = 0; i < n; ++i) t.tie[i] = static_cast<std::int64_t>(ties == Ties::equal_pairs ? i / 2 : i);
  if (ties == Ties::falling_in_a_unit) std::swap(t.tie[0], t.tie[static_cast<std::size_t>(t.n_units)]);
  if (negative_code) t.codes(n / 2, 1) = -1.0;
  const arma::mat lines = t.codes.t();
  const GroupedLines g{lines, t.bounds, t.unit, t.n_units};
  arma::mat sums;
  const KeptLines got = wexa::keep_strongest_lines_and_sums(g, t.tie, back, true, ordered, keep, sums);
  arma::mat ranked_sums(sums.n_rows, sums.n_cols, arma::fill::zeros);
  const KeptLines want = wexa::keep_strongest_lines(g, t.tie, back, true, ordered, keep, &ranked_sums);
  EXPECT_TRUE(test_support::bitwise_equal(sums, ranked_sums));
  EXPECT_TRUE(test_support::bitwise_equal(sums, wexa::accumulate_grouped_stanza(g, back, 0, true, ordered)));
  EXPECT_EQ(got.unit, want.unit);
  EXPECT_EQ(got.connection, want.connection);
  EXPECT_EQ(got.conversation, want.conversation);
  EXPECT_EQ(got.focal, want.focal);
  EXPECT_EQ(got.earlier, want.earlier);
  EXPECT_EQ(got.weight, want.weight);
  if (!negative_code) {
    EXPECT_EQ(got.unit.size(), reference(t, back, true, ordered, keep).size());
  }
}

INSTANTIATE_TEST_SUITE_P(
    Settings, KeptLinesFirstCome,
    ::testing::Values(std::make_tuple(arma::uword{300}, 4, false, std::int64_t{3}, Ties::rising, false),
                      std::make_tuple(arma::uword{300}, 1, true, std::int64_t{1}, Ties::equal_pairs, false),
                      std::make_tuple(arma::uword{300}, unbounded_window, true, std::int64_t{2}, Ties::rising, false),
                      std::make_tuple(arma::uword{300}, 3, false, std::int64_t{1000}, Ties::rising, false),
                      std::make_tuple(arma::uword{300}, 4, false, std::int64_t{3}, Ties::rising, true),
                      std::make_tuple(arma::uword{300}, 4, true, std::int64_t{3}, Ties::falling_in_a_unit, false),
                      std::make_tuple(arma::uword{20000}, 4, false, std::int64_t{5}, Ties::rising, false),
                      std::make_tuple(arma::uword{20000}, 2, true, std::int64_t{4}, Ties::equal_pairs, false),
                      std::make_tuple(arma::uword{20000}, 4, false, std::int64_t{5}, Ties::rising, true)));

// Codes A, B, C; one unit; window 3 (the line and two before).
Table fixture(const std::vector<std::vector<double>>& rows) {
  Table t;
  t.codes.set_size(rows.size(), 3);
  for (arma::uword i = 0; i < rows.size(); ++i) {
    for (arma::uword c = 0; c < 3; ++c) t.codes(i, c) = rows[i][c];
  }
  t.bounds = {0, static_cast<std::int64_t>(rows.size())};
  t.unit.assign(rows.size(), 0);
  t.n_units = 1;
  for (std::int64_t i = 0; i < static_cast<std::int64_t>(rows.size()); ++i) t.tie.push_back(i);
  return t;
}

// (connection, focal) -> earlier, for every kept contribution.
std::map<std::pair<std::int64_t, std::int64_t>, std::int64_t> earlier_lines(const KeptLines& k) {
  std::map<std::pair<std::int64_t, std::int64_t>, std::int64_t> out;
  for (std::size_t r = 0; r < k.unit.size(); ++r) out[{k.connection[r], k.focal[r]}] = k.earlier[r];
  return out;
}

TEST(KeptLinesEarlier, UndirectedIsTheLatestLineOfTheWindowWithTheOtherCode) {
  // Columns: A&B 0, A&C 1, B&C 2.
  const Table t = fixture({{1, 0, 0}, {0, 1, 0}, {1, 1, 0}, {0, 0, 1}, {0, 1, 0}, {1, 0, 0}, {0, 0, 1}});
  const auto got = earlier_lines(kept(t, 3, true, false, 100));
  const std::map<std::pair<std::int64_t, std::int64_t>, std::int64_t> want = {
      {{0, 1}, 0},  // B after A
      {{0, 2}, 2},  // both codes in the focal line
      {{1, 3}, 2}, {{2, 3}, 2},  // C after the line holding A and B
      {{0, 4}, 2},  // B: A last in line 2
      {{2, 4}, 3},
      {{0, 5}, 4}, {{1, 5}, 3},
      {{1, 6}, 5}, {{2, 6}, 4},  // the window [4, 6]; A and B of line 2 are out of it
  };
  EXPECT_EQ(got, want);
}

TEST(KeptLinesEarlier, OrderedIsTheGroundLineOrTheFocalLineForItsOwnPair) {
  // Column b * 3 + a holds a -> b.
  const Table t = fixture({{1, 0, 0}, {0, 1, 0}, {1, 1, 0}});
  const auto got = earlier_lines(kept(t, unbounded_window, true, true, 100));
  const std::map<std::pair<std::int64_t, std::int64_t>, std::int64_t> want = {
      {{3, 1}, 0},  // A -> B
      {{3, 2}, 2},  // A -> B within line 2
      {{1, 2}, 2},  // B -> A within line 2
      {{0, 2}, 0},  // A -> A: from the earlier A only
      {{4, 2}, 1},  // B -> B
  };
  EXPECT_EQ(got, want);
}

TEST(KeptLinesTies, GoToTheSmallerKeyThenTheEarlierLine) {
  // Binary, one pair in every line: all weights 1.
  Table t = fixture({{1, 1, 0}, {1, 1, 0}, {1, 1, 0}, {1, 1, 0}, {1, 1, 0}});
  t.tie = {4, 3, 3, 1, 0};
  const KeptLines got = kept(t, 1, true, false, 3);
  EXPECT_EQ(std::vector<std::int64_t>(got.focal.begin(), got.focal.end()), (std::vector<std::int64_t>{4, 3, 1}));
  EXPECT_EQ(std::vector<double>(got.weight.begin(), got.weight.end()), (std::vector<double>{1.0, 1.0, 1.0}));
}

TEST(KeptLinesErrors, AreRejectedBeforeAnythingIsKept) {
  const Table t = fixture({{1, 1, 0}, {0, 1, 1}});
  const arma::mat lines = t.codes.t();
  const GroupedLines g{lines, t.bounds, t.unit, t.n_units};
  EXPECT_EQ(message_of<std::invalid_argument>([&] { wexa::keep_strongest_lines(g, t.tie, 2, true, false, 0); }),
            "keep_strongest_lines: keep must be >= 1");
  EXPECT_EQ(message_of<std::invalid_argument>([&] { wexa::keep_strongest_lines(g, t.tie, -1, true, false, 1); }),
            "keep_strongest_lines: window_back must be >= 0");
  EXPECT_EQ(message_of<std::invalid_argument>([&] { wexa::keep_strongest_lines(g, {0}, 2, true, false, 1); }),
            "keep_strongest_lines: ties must hold one key per line: 1 for 2 lines");
  const std::vector<std::int64_t> bad_units{0, 1};
  EXPECT_NE(message_of<std::invalid_argument>([&] {
              wexa::keep_strongest_lines(GroupedLines{lines, t.bounds, bad_units, 1}, t.tie, 2, true, false, 1);
            }).find("unit index 1 of line 1"),
            std::string::npos);
}

}  // namespace

namespace {

// The sums made in the same pass are those of the grouped accumulation, bit
// for bit, with weighted codes whose sums round.
TEST(KeptLinesSums, AreTheGroupedSumsFromTheSameRows) {
  for (const bool ordered : {false, true}) {
    Table t = random_table(400, 5);
    t.codes %= arma::randu<arma::mat>(t.codes.n_rows, t.codes.n_cols) * 3.0;
    const arma::mat lines = t.codes.t();
    const GroupedLines g{lines, t.bounds, t.unit, t.n_units};
    arma::mat sums;
    const KeptLines k = wexa::keep_strongest_lines_and_sums(g, t.tie, 3, false, ordered, 2, sums);
    EXPECT_TRUE(test_support::bitwise_equal(sums, wexa::accumulate_grouped_stanza(g, 3, 0, false, ordered)));
    EXPECT_EQ(k.focal, wexa::keep_strongest_lines(g, t.tie, 3, false, ordered, 2).focal);
  }
}

}  // namespace

namespace {

// The numbers a reader sees: places within the conversation and data rows,
// both 1-based, for the same rows as the positions.
TEST(KeptLinesNumbers, ArePlacesInTheConversationAndDataRows) {
  const Table t = random_table(300, 4);
  std::vector<std::int64_t> rows(t.tie.size());
  for (std::size_t i = 0; i < rows.size(); ++i) rows[i] = static_cast<std::int64_t>(3 * i + 7);
  KeptLines k = kept(t, 3, false, false, 2);
  const KeptLines positions = k;
  const KeptLineNumbers got = wexa::number_kept_lines(k, t.bounds, rows);
  ASSERT_EQ(got.line.size(), positions.focal.size());
  EXPECT_TRUE(k.focal.empty() && k.earlier.empty());
  for (std::size_t r = 0; r < got.line.size(); ++r) {
    const std::int64_t first = t.bounds[static_cast<std::size_t>(positions.conversation[r])];
    ASSERT_EQ(got.line[r], positions.focal[r] - first + 1) << r;
    ASSERT_EQ(got.earlier_line[r], positions.earlier[r] - first + 1) << r;
    ASSERT_EQ(got.row[r], rows[static_cast<std::size_t>(positions.focal[r])] + 1) << r;
    ASSERT_EQ(got.earlier_row[r], rows[static_cast<std::size_t>(positions.earlier[r])] + 1) << r;
  }
}

TEST(KeptLinesNumbers, RefuseRowsThatDoNotFitTheLines) {
  const Table t = fixture({{1, 1, 0}, {0, 1, 1}});
  KeptLines k = kept(t, 2, true, false, 1);
  EXPECT_EQ(message_of<std::invalid_argument>([&] { wexa::number_kept_lines(k, t.bounds, {0}); }),
            "keep_strongest_lines: rows must hold one data row per line: 1 for 2 lines");
  // A row whose 1-based number would overflow.
  EXPECT_EQ(message_of<std::invalid_argument>([&] {
              wexa::number_kept_lines(k, t.bounds, {0, std::numeric_limits<std::int64_t>::max()});
            }),
            "keep_strongest_lines: rows must lie in [0, 2**63 - 1)");
  KeptLines stray = kept(t, 2, true, false, 1);
  stray.conversation[0] = 5;
  EXPECT_EQ(message_of<std::invalid_argument>([&] { wexa::number_kept_lines(stray, t.bounds, {0, 1}); }),
            "keep_strongest_lines: a kept line lies outside its conversation");
}

}  // namespace

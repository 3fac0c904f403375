/*
 * Checks the accumulation that adds up code co-occurrences per unit straight from a table of
 * conversations. The reference runs the plain stanza accumulation on one conversation at a time
 * and adds each resulting row to its unit; the grouped call must give the same bits. Tables are
 * built with one line per row, while the grouped call takes one line per column and returns one
 * unit per column, so data is transposed on the way in and out. Further checks cover conversation
 * boundaries, empty tables, malformed groupings and adding onto existing sums.
 */
#include <gtest/gtest.h>

#include "accumulation/grouped.hpp"
#include "accumulation/stanza.hpp"
#include "test_support.hpp"

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using test_support::bitwise_equal;
using test_support::message_of;
using wexa::GroupedLines;
using wexa::unbounded_window;

// The per-conversation reference: accumulate_stanza on each conversation,
// its rows added to their units in line order (units x columns).
arma::mat summed_rows(const arma::mat& codes, const std::vector<std::int64_t>& bounds,
                      const std::vector<std::int64_t>& unit, std::int64_t n_units, std::int32_t back,
                      std::int32_t forward, bool binary, bool ordered) {
  const arma::uword k = codes.n_cols;
  // Ordered sums have a column for each pair in both directions and for a code with itself;
  // unordered ones have a column per distinct pair. Five codes give 25 or 10 columns.
  arma::mat sums(n_units, ordered ? k * k : k * (k - 1) / 2, arma::fill::zeros);
  for (std::size_t c = 0; c + 1 < bounds.size(); ++c) {
    // Offsets c and c + 1 enclose a half-open range, but Armadillo's row span includes its last
    // row, hence the -1. This relies on each conversation having at least one line.
    const arma::mat rows = wexa::accumulate_stanza(codes.rows(bounds[c], bounds[c + 1] - 1), back, forward, binary,
                                                   ordered);
    // Row r counts from the start of the conversation, so its offset is added to find the line's
    // unit in the whole table.
    for (arma::uword r = 0; r < rows.n_rows; ++r) sums.row(unit[bounds[c] + r]) += rows.row(r);
  }
  return sums;
}

// The offsets in bounds start at 0 and end at the number of lines, one more entry than there are
// conversations. The unit list has one entry per line, each below n_units.
struct Table {
  arma::mat codes;  // n x k
  std::vector<std::int64_t> bounds;
  std::vector<std::int64_t> unit;
  std::int64_t n_units;
};

Table random_table(bool integers, arma::uword seed) {
  arma::arma_rng::set_seed(seed);
  Table t;
  const arma::uword n = 240;
  // The comparison yields 0 or 1, with about 35 percent ones.
  t.codes = arma::conv_to<arma::mat>::from(arma::randu<arma::mat>(n, 5) < 0.35);
  if (integers) {
    t.codes.col(4) *= 3.0;  // counts, not only 0/1
    // A negative code makes sure that values are not assumed to be counts.
    t.codes(7, 2) = -2.0;
  } else {
    // Scales the ones to random fractions and leaves the zeros in place, so sums now depend on the
    // order of addition.
    t.codes %= arma::randu<arma::mat>(n, 5);
  }
  // Conversations of 1 to 40 lines; 9 units spread over them.
  t.bounds = {0};
  // The first lengths are 14, 27 and 40 lines, giving offsets 14, 41 and 81. The minimum cuts the
  // last conversation off at the end of the table.
  while (t.bounds.back() < static_cast<std::int64_t>(n)) {
    t.bounds.push_back(std::min<std::int64_t>(n, t.bounds.back() + 1 + (t.bounds.size() * 13) % 40));
  }
  t.n_units = 9;
  // Neighbouring lines mostly go to different units: the first five get 0, 7, 5, 3 and 1. A unit
  // therefore collects lines from many conversations.
  for (arma::uword i = 0; i < n; ++i) t.unit.push_back(static_cast<std::int64_t>((i * 7 + i / 5) % 9));
  return t;
}

// Turns the table into the layout the grouped call expects and turns its result back into units x
// pairs, the layout of summed_rows.
arma::mat grouped(const Table& t, std::int32_t back, std::int32_t forward, bool binary, bool ordered) {
  const arma::mat lines = t.codes.t();
  const GroupedLines g{lines, t.bounds, t.unit, t.n_units};
  return wexa::accumulate_grouped_stanza(g, back, forward, binary, ordered).t();
}

struct Mode {
  std::int32_t back;
  std::int32_t forward;
  bool binary;
  bool ordered;
};

// Runs its test once for each combination of window and flags listed in the instantiation below.
class GroupedModes : public ::testing::TestWithParam<Mode> {};

// Integer codes sum exactly, real codes here are added in the same order:
// both give the reference's bits.
TEST_P(GroupedModes, EqualsSummingTheStanzaRowsOfEachConversation) {
  const Mode mode = GetParam();
  for (bool integers : {true, false}) {
    const Table t = random_table(integers, 11);
    const arma::mat expected = summed_rows(t.codes, t.bounds, t.unit, t.n_units, mode.back, mode.forward,
                                           mode.binary, mode.ordered);
    EXPECT_TRUE(bitwise_equal(grouped(t, mode.back, mode.forward, mode.binary, mode.ordered), expected))
        << "integers " << integers;
  }
}

INSTANTIATE_TEST_SUITE_P(Windows, GroupedModes,
                         ::testing::Values(Mode{4, 0, true, false}, Mode{4, 0, false, false},
                                           Mode{1, 0, false, false}, Mode{unbounded_window, 0, true, false},
                                           Mode{3, 2, false, false}, Mode{5, unbounded_window, false, false},
                                           Mode{4, 0, true, true}, Mode{4, 0, false, true},
                                           Mode{unbounded_window, 0, false, true}));

// Windows never reach across a boundary: one table cut into conversations
// differs from the same lines as one conversation.
TEST(GroupedAccumulation, WindowsStopAtConversationBoundaries) {
  const arma::mat codes = {{1, 0}, {0, 1}, {1, 0}, {0, 1}};
  const std::vector<std::int64_t> unit = {0, 0, 0, 0};
  const arma::mat lines = codes.t();
  const std::vector<std::int64_t> one = {0, 4};
  const std::vector<std::int64_t> two = {0, 2, 4};
  const arma::mat whole = wexa::accumulate_grouped_stanza(GroupedLines{lines, one, unit, 1}, 2, 0, true, false);
  const arma::mat split = wexa::accumulate_grouped_stanza(GroupedLines{lines, two, unit, 1}, 2, 0, true, false);
  // The two codes alternate, so each line except the first of a conversation meets the other code
  // just before it. Four lines together give 3 such meetings, and two conversations of two lines
  // give 1 + 1 = 2.
  EXPECT_EQ(whole(0, 0), 3.0);
  EXPECT_EQ(split(0, 0), 2.0);
}

TEST(GroupedAccumulation, UnitsWithoutLinesAndEmptyTables) {
  const arma::mat lines(3, 0);
  // A lone 0 is a valid list of offsets: it describes no conversations over no lines.
  const std::vector<std::int64_t> bounds = {0};
  const std::vector<std::int64_t> none;
  const arma::mat sums = wexa::accumulate_grouped_stanza(GroupedLines{lines, bounds, none, 4}, 4, 0, true, false);
  // Three codes form three pairs, and each of the four units still gets its column of zeros.
  EXPECT_EQ(sums.n_rows, 3u);
  EXPECT_EQ(sums.n_cols, 4u);
  EXPECT_TRUE(arma::all(arma::vectorise(sums) == 0.0));
}

TEST(GroupedAccumulation, BadGroupingIsRejectedBeforeAnyAddition) {
  const arma::mat lines(2, 4, arma::fill::ones);
  const std::vector<std::int64_t> unit = {0, 1, 1, 0};
  const std::vector<std::int64_t> good = {0, 2, 4};
  // Runs the call with one grouping and returns the error text. The codes and windows stay valid,
  // so the grouping alone can be at fault.
  auto message = [&](std::vector<std::int64_t> bounds, std::vector<std::int64_t> units, std::int64_t n_units) {
    return message_of<std::invalid_argument>(
        [&] { wexa::accumulate_grouped_stanza(GroupedLines{lines, bounds, units, n_units}, 4, 0, true, false); });
  };
  EXPECT_EQ(message({}, unit, 2), "accumulate_grouped: boundaries must hold at least one offset (0)");
  EXPECT_EQ(message({1, 4}, unit, 2), "accumulate_grouped: boundaries must start at 0, got 1");
  // Equal neighbours would mean a conversation without lines, which is refused; the position names
  // the second of the two offsets.
  EXPECT_EQ(message({0, 2, 2, 4}, unit, 2),
            "accumulate_grouped: boundaries must strictly increase, got 2 then 2 at position 2");
  // Offsets that stop short of the last line are refused just like those that run past it.
  EXPECT_EQ(message({0, 3}, unit, 2), "accumulate_grouped: boundaries must end at the number of lines 4, got 3");
  EXPECT_EQ(message({0, 5}, unit, 2), "accumulate_grouped: boundaries must end at the number of lines 4, got 5");
  EXPECT_EQ(message(good, {0, 1, 2, 0}, 2), "accumulate_grouped: unit index 2 of line 2 is outside [0, 2)");
  EXPECT_EQ(message(good, {0, -1, 1, 0}, 2), "accumulate_grouped: unit index -1 of line 1 is outside [0, 2)");
  EXPECT_EQ(message(good, {0, 1}, 2), "accumulate_grouped: units must hold one index per line: 2 for 4 lines");
  EXPECT_EQ(message(good, unit, -1), "accumulate_grouped: n_units must be >= 0");
  EXPECT_EQ(message_of<std::invalid_argument>([&] {
              wexa::accumulate_grouped_stanza(GroupedLines{lines, good, unit, 2}, -1, 0, true, false);
            }),
            "accumulate_grouped: window_back must be >= 0");

  arma::mat sums(1, 2, arma::fill::zeros);
  EXPECT_NO_THROW(wexa::add_grouped_stanza(GroupedLines{lines, good, unit, 2}, 4, 0, true, false, sums));
  // Two codes form one pair, so two units need a 1 x 2 matrix. The error text gives units first,
  // so this 1 x 3 matrix is reported as 3 x 1.
  arma::mat wrong(1, 3, arma::fill::zeros);
  EXPECT_EQ(message_of<std::invalid_argument>([&] {
              wexa::add_grouped_stanza(GroupedLines{lines, good, unit, 2}, 4, 0, true, false, wrong);
            }),
            "accumulate_grouped: sums must be 2 x 1, got 3 x 1");
}

TEST(GroupedAccumulation, AddingTwiceDoublesTheSums) {
  // Integer codes keep the sums exact. With fractions, adding line by line onto a filled matrix
  // could round differently from doubling the finished sums.
  const Table t = random_table(true, 5);
  const arma::mat lines = t.codes.t();
  const GroupedLines g{lines, t.bounds, t.unit, t.n_units};
  arma::mat sums = wexa::accumulate_grouped_stanza(g, 4, 0, false, false);
  const arma::mat once = sums;
  wexa::add_grouped_stanza(g, 4, 0, false, false, sums);
  EXPECT_TRUE(bitwise_equal(sums, 2.0 * once));
}

}  // namespace

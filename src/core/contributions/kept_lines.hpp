// The lines behind a connection: for every unit and connection, the few
// lines whose stanza windows contributed most to it, each with the earlier
// line of its window that brought the other code, kept in one pass over a
// table grouped by conversation.
#pragma once

#include "accumulation/grouped.hpp"
#include "foundations/memory.hpp"

#include <cstdint>
#include <vector>

namespace wexa {

// One row per kept contribution, sorted by unit, then connection, then rank
// (see keep_strongest_lines). Positions are line indices of the table (the
// columns of GroupedLines::lines), not data rows.
struct KeptLines {
  OverwriteVector<std::int64_t> unit;
  OverwriteVector<std::int64_t> connection;    // column of the layout
  OverwriteVector<std::int64_t> conversation;  // c such that the lines lie in [boundaries[c], boundaries[c + 1])
  OverwriteVector<std::int64_t> focal;         // the line whose row holds the contribution
  OverwriteVector<std::int64_t> earlier;       // the line that brought the other code (may be focal)
  OverwriteVector<double> weight;              // the entry of the focal line's row
};

// Keeps, per unit and connection, the `keep` strongest contributions: the
// nonzero entries of the rows that add_grouped_stanza adds (back windows
// only, window_forward 0), each the entry of line i's row, formed bit for bit
// as accumulate_stanza forms it over i's conversation, and recorded for
// unit[i].
//
// Rank: the larger weight first (NaN after every number); among equal
// weights the smaller tie[i] (callers pass the data row, so the earlier row
// wins), then the smaller i. The order is total, so the kept set and its
// order do not depend on the number of cores or on how units are split.
//
// The earlier line of a contribution to the connection of codes a and b: a
// line "carries" a code when its value is > 0; last(c) is the latest line
// before i inside i's window that carries c, or i itself when there is none.
//   undirected (a, b): i when i carries both codes (or neither); last(b)
//     when i carries a only; last(a) when i carries b only.
//   ordered a -> b, a != b (ground a, response b): i when i carries a
//     (the within-line term), else last(a).
//   ordered a -> a: last(a) (a code's link to itself comes from earlier
//     lines only).
//
// sums: null, or the m x n_units sums of add_grouped_stanza (its layout),
// to which every line's row is added as it is looked at: the same bits as
// add_grouped_stanza adding to zeros, so one pass gives the sums and the kept
// lines.
//
// tie: one key per line. keep >= 1. Checks everything first
// (require_grouped_lines, window_back >= 0, tie's length, keep, sums' shape) and
// throws
// std::invalid_argument "keep_strongest_lines: <problem>"; SizeTooLarge (a
// std::bad_alloc) when what is kept cannot be held. Large tables are split
// over the available cores by ranges of units; the result is the same.
KeptLines keep_strongest_lines(const GroupedLines& g, const std::vector<std::int64_t>& tie,
                               std::int32_t window_back, bool binary, bool ordered, std::int64_t keep,
                               Matrix* sums = nullptr);

// The same with fresh sums: `sums` becomes the m x n_units result of
// accumulate_grouped_stanza on the same arguments (window_forward 0), the
// same bits. In binary mode, where every unit's ties do not fall in line
// order (data rows as ties, lines grouped by a stable sort), one pass forms
// the rows, adds them to the sums (which then count each pair's
// contributions) and marks each line's nonzero entries, and a second writes
// the contributions straight into their rows, first come, first kept: the
// same result, without ranking, for one bit per line and connection more
// memory. SizeTooLarge when the sums cannot be held.
KeptLines keep_strongest_lines_and_sums(const GroupedLines& g, const std::vector<std::int64_t>& tie,
                                        std::int32_t window_back, bool binary, bool ordered, std::int64_t keep,
                                        Matrix& sums);

// Where the kept contributions stand for a reader: each focal and earlier
// line as its 1-based place in its conversation and as the 1-based data row
// that `rows` (one per line of the grouped table) names.
struct KeptLineNumbers {
  OverwriteVector<std::int64_t> line;
  OverwriteVector<std::int64_t> row;
  OverwriteVector<std::int64_t> earlier_line;
  OverwriteVector<std::int64_t> earlier_row;
};

// The numbers of every row of `kept` (as keep_strongest_lines returns it for
// a table of these conversation `boundaries`), split over the available
// cores. The places in the conversations are formed in the room of
// kept.focal and kept.earlier, which are left empty (on an exception, some
// of their entries may already be places). Throws std::invalid_argument
// "keep_strongest_lines: <problem>" when `rows` does not hold one row per
// line, a row is outside [0, 2^63 - 1) or a kept line lies outside its
// conversation; SizeTooLarge when the numbers cannot be held.
KeptLineNumbers number_kept_lines(KeptLines& kept, const std::vector<std::int64_t>& boundaries,
                                  const std::vector<std::int64_t>& rows);

}  // namespace wexa

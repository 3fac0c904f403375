// Grouped accumulation: the stanza-window connection rows of every line of a
// table grouped by conversation, summed per unit in one pass, without
// keeping a row per line.
#pragma once

#include "foundations/matrix.hpp"

#include <cstdint>
#include <vector>

namespace wexa {

// The lines of a table grouped by conversation and what each belongs to.
//   lines       k x n, column j is line j (the layout of a row-major n x k
//               array of codes); only read.
//   boundaries  C + 1 offsets: conversation c holds lines
//               [boundaries[c], boundaries[c + 1]); they start at 0, end at
//               n and strictly increase (no empty conversation). A table
//               without lines has the single boundary 0.
//   unit        n unit indices, each in [0, n_units).
struct GroupedLines {
  const Matrix& lines;
  const std::vector<std::int64_t>& boundaries;
  const std::vector<std::int64_t>& unit;
  std::int64_t n_units;
};

// Column count of the layout for k codes (k(k - 1)/2 undirected, k^2
// ordered), in 64 bits; SizeTooLarge when it cannot be held.
std::uint64_t stanza_layout_columns(const char* operation, std::uint64_t k, bool ordered);

// Throws std::invalid_argument "<operation>: <problem>" when the offsets of
// conversations over n lines break the contract of GroupedLines (start at 0,
// strictly increase, end at n), naming the first offending position.
void require_conversation_boundaries(const char* operation, const std::vector<std::int64_t>& boundaries,
                                     std::int64_t n);

// The same for the boundaries, then the unit indices, of GroupedLines.
void require_grouped_lines(const char* operation, const GroupedLines& g);

// Adds, for every conversation in order and every line of it in order, the
// line's row of accumulate_stanza over that conversation alone to column
// unit[line] of `sums` (m x n_units; the layout of a row-major n_units x m
// array). Each row is formed exactly as accumulate_stanza forms it, so the
// sums are those of adding its rows in this order: identical for codes whose
// sums are exact (integers), and otherwise equal to rounding in the order of
// the additions. Checks everything first (require_grouped_lines, the
// windows as accumulate_stanza, sums' shape), then adds; nothing is added
// when a check fails. Large tables are split over the available cores by
// ranges of units, each unit's rows still added in line order, so the sums
// are the same bits whatever the number of cores. Entries that are +0
// whatever the window holds (codes absent from the focal line, for codes
// whose sums are exact) are not added: sums starting from zeros are
// unchanged by that, but a -0 given in `sums` may stay -0.
void add_grouped_stanza(const GroupedLines& g, std::int32_t window_back, std::int32_t window_forward, bool binary,
                        bool ordered, Matrix& sums);

// The same into fresh zero sums: the n_units x m result as its m x n_units
// transpose (the memory of a row-major n_units x m array). SizeTooLarge when
// the sums cannot be held.
Matrix accumulate_grouped_stanza(const GroupedLines& g, std::int32_t window_back, std::int32_t window_forward,
                                 bool binary, bool ordered);

}  // namespace wexa

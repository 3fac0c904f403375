// The null reference of the lag curve: the curve of ccd_window again for
// tables whose lines are shuffled within each conversation, which keeps each
// conversation's length and code frequencies and removes every time
// dependency.
#pragma once

#include "ccd/ccd_window.hpp"
#include "foundations/matrix.hpp"

#include <cstdint>
#include <vector>

namespace wexa {

// How the curves are computed. All give ccd_window's statistics to
// rounding; `binary` counts bits and needs codes that are all 0 or 1 (coded
// data usually has them), `patterns` is for tables with few distinct lines,
// `direct` is ccd_window itself.
enum class CcdNullMethod { automatic, binary, patterns, direct };

// Observed curve and null curves, lags 0..N (N = max_window).
struct CcdNullCurves {
  ColVec observed;             // N + 1: the curve of the lines as given
  Matrix null;                 // (N + 1) x replicates: column r is the curve of shuffle r
  CcdWindowResult statistics;  // the lines as given, whole (observed is its frob_unbiased_signed)
};

// lines is k x n (column j is line j: the layout of a row-major n x k array
// of codes); boundaries as for GroupedLines: C + 1 offsets from 0 to n,
// strictly increasing. Conversations are taken in order, and conversation c
// takes part at lag L when it has at least L + min_overlap lines.
//
// Shuffle r permutes the lines of every conversation, in order, by a
// Fisher-Yates shuffle drawn from std::mt19937_64 seeded by std::seed_seq
// over (seed, r) (both of whose outputs the standard fixes), so each curve
// depends only on (seed, r): not on the number of threads, and the first r
// shuffles of a longer run are those of a shorter one. Replicates are split
// over the available cores.
//
// Every curve of one call is computed by the same method (automatic picks
// `binary` when every code is 0 or 1, else `patterns` when the lines have
// few distinct values and that is cheaper, else `direct`), so a shuffle that
// leaves the table as it was gives exactly the observed curve. Entries are
// NaN where no conversation takes part, as in ccd_window. `statistics` is
// ccd_window's record of the lines as given (peak and window included), by
// the same method.
//
// Time per curve: binary O(n k^2 (N + 1) / 64 + C k^2 (N + 1)), direct
// O(n k^2 (N + 1)), and the shuffle O(n).
//
// Throws std::invalid_argument "ccd_null_curves: <problem>" for max_window
// < 0, min_overlap < 1, replicates < 0, boundaries that break the contract,
// or the binary method asked for codes that are not all 0 or 1;
// SizeTooLarge when the curves cannot be held.
CcdNullCurves ccd_null_curves(const Matrix& lines, const std::vector<std::int64_t>& boundaries,
                              std::int32_t max_window, std::int32_t min_overlap, std::int64_t replicates,
                              std::uint64_t seed, CcdNullMethod method = CcdNullMethod::automatic);

}  // namespace wexa

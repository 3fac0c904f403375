// Stanza-window accumulation: for every line of coded, time-ordered data, the
// co-occurrences of codes inside a moving window that involve that line, in
// the undirected or the ordered layout of connection_keys.hpp.
#pragma once

#include "foundations/matrix.hpp"

#include <cstdint>
#include <functional>

namespace wexa {

// window_back or window_forward equal to this leaves the window unbounded in
// that direction.
constexpr std::int32_t unbounded_window = 2147483647;

// `codes` is n lines x k codes in time order (any real values, NaN and Inf
// included: they propagate, nothing is rejected); it is only read.
//
// Window of line i: it starts at line 0 when window_back is unbounded, at i
// when window_back is 0 or 1, else at max(0, i - window_back + 1) (the focal
// line counts). Undirected, it ends at the last line when window_forward is
// unbounded or reaches past the data, else at i + window_forward.
//
// Undirected (ordered = false): n x k(k - 1)/2. Row i is pair_products(t) of
// the window's column sums t, less pair_products of the column sums of its
// first h = (lines in window) - window_forward - 1 lines when h > 0, less
// pair_products of the column sums of lines i + 1 ... end when the window
// reaches past i; pair_products(v) holds v[b] v[a] for a < b at column
// b(b - 1)/2 + a.
// Ordered (ordered = true): n x k^2; window_forward is ignored. With F = line
// i and G = the column sums of the window's lines before i (zero when there
// are none), column b k + a holds G[a] F[b] + 0.5 F[a] F[b] for a != b and
// G[a] F[a] for a = b; a zero entry is +0, never -0.
// binary: every element > 0 becomes 1.0; zeros, negatives and NaN stay.
//
// Every column sum is the one Armadillo's sum(X, 0) gives over that block of
// lines, so results are identical, bit for bit, to summing every window
// afresh (NaN payloads aside). Cost per line: O(k^2) for the row plus, for a
// code whose values are integers with magnitudes adding up to less than 2^53
// (NaN and Inf allowed), O(1) whatever the window's length; any other code is
// summed in Armadillo's order, O(1) while the window keeps its first line
// (unbounded window_back), otherwise O(window length).
//
// Throws std::invalid_argument "accumulate_stanza: window_back must be >= 0",
// and for undirected accumulation "accumulate_stanza: window_forward must be
// >= 0"; SizeTooLarge (a std::bad_alloc) when the result cannot be held.
Matrix accumulate_stanza(const Matrix& codes, std::int32_t window_back, std::int32_t window_forward,
                         bool binary, bool ordered);

// The same accumulation on transposed storage: `lines` is k x n (column j is
// line j) and the result is m x n (column i is row i of accumulate_stanza's
// result). This is the layout of row-major arrays, so a caller holding them
// needs no transposing copy either way.
Matrix accumulate_stanza_transposed(const Matrix& lines, std::int32_t window_back,
                                    std::int32_t window_forward, bool binary, bool ordered);

// The pass of accumulate_stanza_transposed over one conversation `lines`
// (k x n), adding row i of its result to column unit[i] of `sums` (m x U,
// m the layout's column count) instead of keeping it, for the lines whose
// unit lies in [unit_first, unit_end) only; the addition is the one a caller
// summing the rows would make, in line order. Passes over disjoint unit
// ranges touch disjoint columns, so they may run at the same time. The
// caller guarantees that unit has n entries, each in [0, U), and that sums
// has m rows (grouped.hpp checks all of it); same window errors as above.
void add_stanza_rows_by_unit(const Matrix& lines, const std::int64_t* unit, std::int64_t unit_first,
                             std::int64_t unit_end, std::int32_t window_back, std::int32_t window_forward,
                             bool binary, bool ordered, Matrix& sums);

// Receives row i of a pass (m entries, the layout's column count); the row
// is only valid during the call.
using StanzaRowVisitor = std::function<void(std::int64_t i, const double* row)>;

// The rows of accumulate_stanza_transposed over one conversation `lines`
// (k x n), handed to `visit` one at a time in line order instead of being
// kept: the same bits, in O(m) memory. Same window errors as above; nothing
// is visited when there are no lines or no columns.
void visit_stanza_rows(const Matrix& lines, std::int32_t window_back, std::int32_t window_forward, bool binary,
                       bool ordered, const StanzaRowVisitor& visit);

}  // namespace wexa

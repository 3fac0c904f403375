// Lag structure of coded conversations: how strongly the codes of a turn go
// with the codes of the turn L turns later, for every lag L up to a maximum,
// and the peak lag and window size read off that curve.
#pragma once

#include "foundations/matrix.hpp"

#include <cstdint>
#include <vector>

namespace wexa {

// Per-lag statistics for lags 0..N; entry L of every vector belongs to lag L.
struct CcdWindowResult {
  std::int32_t window_size = 1;  // chosen window, in turns
  std::int32_t peak_lag = 0;     // lag of the largest positive frob_unbiased_signed; 0 when none
  ColVec lag;                    // 0, 1, ..., N
  ColVec frob;                   // Frobenius norm of the pooled cross-covariance
  ColVec frob_sq_unbiased;       // its square minus the chance term (may be negative)
  ColVec frob_unbiased_signed;   // sign(u) sqrt(|u|), u = frob_sq_unbiased
  ColVec total_weight;           // number of (t, t + L) row pairs that took part
};

// Fills entry `lag` (>= 0, below result.frob.n_elem) of frob, frob_sq_unbiased,
// frob_unbiased_signed and total_weight. `turns` holds the conversations
// transposed, one turn per column (C x T for a T x C conversation), as
// ccd_window prepares them: the row blocks below are then contiguous column
// ranges, multiplied in place. Every conversation with n = T - lag >=
// min_overlap takes part: the lag cross-covariance Q (divisor n) between its
// turns 0..n-1 and lag..T-1 is pooled with weight n into S / W (W = sum of n)
// and set against the chance term B / W^2, B = sum of ssE / (n - 1) *
// ssL / (n - 1) * n (total centred sums of squares of the two blocks). Where
// no conversation takes part the entries are left alone.
// Throws the row-span bounds error (throw_row_span_out_of_bounds) for a taking-part conversation with n <= 0 (only when min_overlap <= 0),
// and std::logic_error "addition: incompatible matrix dimensions: KxK and
// CxC" for a taking-part conversation with C != K codes. A conversation with
// n = 1 makes the chance term, and so frob_sq_unbiased and
// frob_unbiased_signed, NaN.
void ccd_lag_statistics(const std::vector<Matrix>& turns, arma::uword K, std::int64_t lag,
                        std::int32_t min_overlap, CcdWindowResult& result);

// The record for lags 0..max_lag (max_lag >= 0) before any lag is computed:
// lag filled in, NaN statistics, zero weights, window 1, peak 0.
CcdWindowResult unfilled_ccd_window_result(std::int64_t max_lag);

// Entry `lag` (below result.frob.n_elem) of frob, frob_sq_unbiased,
// frob_unbiased_signed and total_weight from S = `pooled` (K x K), W =
// `weight` > 0 and B = `chance` as ccd_lag_statistics defines them: frob =
// ||S / W||, u = frob^2 - B / W^2. Every method that forms S, W and B ends
// here, so equal inputs give equal entries.
void write_lag_statistics(const Matrix& pooled, double weight, double chance, std::int64_t lag,
                          CcdWindowResult& result);

// Sets peak_lag and window_size from frob_unbiased_signed (d), lags 0..N with
// N = d.n_elem - 1: the peak is the first lag in 1..N whose d is finite,
// positive and larger than at every earlier lag (ties keep the earlier); the
// window is the first lag L from the peak on with d[L] / d[peak] <= 0.5 (a NaN
// ratio does not qualify), else the last lag from the peak on with a finite
// d. Without a peak both stay as they are (window 1, peak 0 when fresh).
void select_peak_and_window(CcdWindowResult& result);

// The statistics above for lags 0..N, N = max(max_window, 0), with K the
// column count of the first conversation that has columns (none: the record
// as initialised: window 1, peak 0, NaN statistics, zero weights), then the
// peak and window of select_peak_and_window.
// Errors are those of ccd_lag_statistics, at the first lag (then the first
// conversation) that raises one; no finite check is made.
// Time per lag and taking-part conversation O(n K^2); extra memory one
// transposed copy of the conversations plus O(K^2).
CcdWindowResult ccd_window(const std::vector<Matrix>& conversations, std::int32_t max_window,
                           std::int32_t min_overlap);

}  // namespace wexa

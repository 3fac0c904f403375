#include "ccd/ccd_window.hpp"

#include "foundations/blas_threads.hpp"
#include "foundations/counts.hpp"
#include "foundations/empty_shapes.hpp"
#include "foundations/errors.hpp"
#include "foundations/finiteness.hpp"
#include "foundations/memory.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <stdexcept>

namespace wexa {

namespace {

// Per-code sums over n consecutive turns stored one after another (`codes`
// values each). Four turns are added together before they reach the running
// sums, so the sums are loaded and stored once per four turns instead of once
// per turn; restrict lets the compiler run the loops over codes as vector code.
void add_turn_sums(double* __restrict acc, const double* __restrict x, arma::uword codes, arma::uword n) {
  arma::uword t = 0;
  for (; t + 4 <= n; t += 4) {
    const double* x0 = x + t * codes;
    const double* x1 = x0 + codes;
    const double* x2 = x1 + codes;
    const double* x3 = x2 + codes;
    for (arma::uword a = 0; a < codes; ++a) acc[a] += (x0[a] + x1[a]) + (x2[a] + x3[a]);
  }
  for (; t < n; ++t) {
    const double* xt = x + t * codes;
    for (arma::uword a = 0; a < codes; ++a) acc[a] += xt[a];
  }
}

// The same for the squared deviations from m, code by code.
void add_turn_centred_squares(double* __restrict acc, const double* __restrict x, const double* __restrict m,
                              arma::uword codes, arma::uword n) {
  arma::uword t = 0;
  for (; t + 4 <= n; t += 4) {
    const double* x0 = x + t * codes;
    const double* x1 = x0 + codes;
    const double* x2 = x1 + codes;
    const double* x3 = x2 + codes;
    for (arma::uword a = 0; a < codes; ++a) {
      const double d0 = x0[a] - m[a], d1 = x1[a] - m[a], d2 = x2[a] - m[a], d3 = x3[a] - m[a];
      acc[a] += (d0 * d0 + d1 * d1) + (d2 * d2 + d3 * d3);
    }
  }
  for (; t < n; ++t) {
    const double* xt = x + t * codes;
    for (arma::uword a = 0; a < codes; ++a) {
      const double d = xt[a] - m[a];
      acc[a] += d * d;
    }
  }
}

// Mean over turns first .. first + n - 1 of every code, for turns stored one
// per column. A sum that overflows falls back to a running mean for that
// code, as Armadillo's mean does.
ColVec turn_range_means(const Matrix& turns, arma::uword first, arma::uword n) {
  const arma::uword codes = turns.n_rows;
  ColVec means(codes, arma::fill::zeros);
  if (n > 0) add_turn_sums(means.memptr(), turns.colptr(first), codes, n);
  const double count = static_cast<double>(n);
  for (arma::uword a = 0; a < codes; ++a) {
    means(a) /= count;
    if (is_finite_value(means(a))) continue;
    double running = 0.0;
    for (arma::uword t = 0; t < n; ++t) {
      running += (turns(a, first + t) - running) / static_cast<double>(t + 1);
    }
    means(a) = running;
  }
  return means;
}

// Sum over the same turns and all codes of (x - code mean)^2.
double turn_range_centred_sum_of_squares(const Matrix& turns, arma::uword first, arma::uword n,
                                         const ColVec& means) {
  const arma::uword codes = turns.n_rows;
  ColVec per_code(codes, arma::fill::zeros);
  if (n > 0) add_turn_centred_squares(per_code.memptr(), turns.colptr(first), means.memptr(), codes, n);
  return arma::accu(per_code);
}

// x transposed: one turn per column.
Matrix turn_major(const Matrix& x) { return transposed(x); }

// Five vectors of N + 1 doubles, and one copy of each for the caller.
void require_result_fits_in_memory(arma::uword entries) {
  const std::uint64_t needed = checked_product("ccd_window", entries, 10 * sizeof(double));
  if (exceeds_physical_memory(needed)) {
    throw SizeTooLarge("ccd_window: max_window is too large for the memory of this machine");
  }
}

// The largest lag at which some conversation can take part (T - lag >=
// min_overlap), or -1. Lags beyond it keep their initial entries.
std::int64_t last_lag_taking_part(const std::vector<Matrix>& conversations, std::int64_t max_lag,
                                  std::int32_t min_overlap) {
  std::int64_t last = -1;
  for (const Matrix& x : conversations) {
    last = std::max(last, static_cast<std::int64_t>(x.n_rows) - min_overlap);
  }
  return std::min(last, max_lag);
}

}  // namespace

void ccd_lag_statistics(const std::vector<Matrix>& turns, arma::uword K, std::int64_t lag, std::int32_t min_overlap,
                        CcdWindowResult& result) {
  Matrix pooled(K, K, arma::fill::zeros);
  double weight = 0.0;
  double chance = 0.0;
  for (const Matrix& x : turns) {
    const std::int64_t length = static_cast<std::int64_t>(x.n_cols);
    const std::int64_t n = length - lag;
    if (n < min_overlap) continue;
    // An empty or reversed range of rows: Armadillo's error for selecting it.
    if (n <= 0) throw_row_span_out_of_bounds();
    const arma::uword count = static_cast<arma::uword>(n);
    const arma::uword shift = static_cast<arma::uword>(lag);
    // Column ranges of the turn-major copy: views that the product reads in
    // place (earlier turns 0 .. n-1, later turns lag .. T-1).
    const auto earlier = x.cols(0, count - 1);
    const auto later = x.cols(shift, shift + count - 1);
    const ColVec mean_later = turn_range_means(x, shift, count);
    const ColVec mean_earlier = turn_range_means(x, 0, count);
    const double nd = static_cast<double>(n);
    const Matrix q = (earlier * later.t()) / nd - mean_earlier * mean_later.t();
    const double ss_later = turn_range_centred_sum_of_squares(x, shift, count, mean_later);
    const double ss_earlier = turn_range_centred_sum_of_squares(x, 0, count, mean_earlier);
    pooled += nd * q;  // a conversation with other columns fails here
    weight += nd;
    chance += ss_earlier / (nd - 1.0) * (ss_later / (nd - 1.0)) * nd;
  }
  if (!(weight > 0.0)) return;
  write_lag_statistics(pooled, weight, chance, lag, result);
}

CcdWindowResult unfilled_ccd_window_result(std::int64_t max_lag) {
  const arma::uword entries = static_cast<arma::uword>(max_lag) + 1;
  CcdWindowResult result;
  result.lag.set_size(entries);
  for (arma::uword l = 0; l < entries; ++l) result.lag(l) = static_cast<double>(l);
  result.frob.set_size(entries);
  result.frob.fill(arma::datum::nan);
  result.frob_sq_unbiased = result.frob;
  result.frob_unbiased_signed = result.frob;
  result.total_weight.zeros(entries);
  return result;
}

void write_lag_statistics(const Matrix& pooled, double weight, double chance, std::int64_t lag,
                          CcdWindowResult& result) {
  const Matrix mean_cross = pooled / weight;
  const double h = arma::dot(mean_cross, mean_cross);
  const double u = h - chance / (weight * weight);
  const double sign = u > 0.0 ? 1.0 : (u < 0.0 ? -1.0 : 0.0);
  const arma::uword entry = static_cast<arma::uword>(lag);
  result.frob(entry) = std::sqrt(h);
  result.frob_sq_unbiased(entry) = u;
  result.frob_unbiased_signed(entry) = std::sqrt(std::fabs(u)) * sign;
  result.total_weight(entry) = weight;
}

void select_peak_and_window(CcdWindowResult& result) {
  const ColVec& d = result.frob_unbiased_signed;
  const std::int64_t max_lag = static_cast<std::int64_t>(d.n_elem) - 1;
  std::int64_t peak = 0;
  double best = -std::numeric_limits<double>::infinity();
  for (std::int64_t lag = 1; lag <= max_lag; ++lag) {
    const double v = d(static_cast<arma::uword>(lag));
    if (is_finite_value(v) && v > 0.0 && v > best) {
      best = v;
      peak = lag;
    }
  }
  if (peak == 0) return;  // window 1, peak 0 as initialised
  result.peak_lag = static_cast<std::int32_t>(peak);

  for (std::int64_t lag = peak; lag <= max_lag; ++lag) {
    if (d(static_cast<arma::uword>(lag)) / best <= 0.5) {
      result.window_size = static_cast<std::int32_t>(lag);
      return;
    }
  }
  // Never decayed to half: the last lag that still has a value.
  std::int64_t last_finite = peak;
  for (std::int64_t lag = peak; lag <= max_lag; ++lag) {
    if (is_finite_value(d(static_cast<arma::uword>(lag)))) last_finite = lag;
  }
  result.window_size = static_cast<std::int32_t>(last_finite);
}

CcdWindowResult ccd_window(const std::vector<Matrix>& conversations, std::int32_t max_window,
                           std::int32_t min_overlap) {
  const SerialBlas serial_blas;  // BLAS on this thread: see blas_threads.hpp
  const std::int64_t max_lag = max_window > 0 ? max_window : 0;
  const arma::uword entries = static_cast<arma::uword>(max_lag) + 1;

  require_result_fits_in_memory(entries);

  CcdWindowResult result = unfilled_ccd_window_result(max_lag);

  const auto first_with_columns = std::find_if(conversations.begin(), conversations.end(),
                                               [](const Matrix& x) { return x.n_cols != 0; });
  if (first_with_columns == conversations.end()) return result;
  const arma::uword K = first_with_columns->n_cols;

  // One transposed copy per conversation, made once: every lag then reads
  // its row blocks as contiguous column ranges of it.
  std::vector<Matrix> turns;
  turns.reserve(conversations.size());
  for (const Matrix& x : conversations) turns.push_back(turn_major(x));

  const std::int64_t last_lag = last_lag_taking_part(conversations, max_lag, min_overlap);
  for (std::int64_t lag = 0; lag <= last_lag; ++lag) {
    ccd_lag_statistics(turns, K, lag, min_overlap, result);
  }
  select_peak_and_window(result);
  return result;
}

}  // namespace wexa

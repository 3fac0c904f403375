#include "ccd/ccd_null.hpp"

#include "accumulation/grouped.hpp"
#include "ccd/binary_lags.hpp"
#include "ccd/ccd_window.hpp"
#include "foundations/blas_threads.hpp"
#include "foundations/counts.hpp"
#include "foundations/errors.hpp"
#include "foundations/memory.hpp"
#include "foundations/parallel.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <numeric>
#include <optional>
#include <random>
#include <stdexcept>
#include <unordered_map>
#include <utility>

namespace wexa {

namespace {

constexpr const char* operation = "ccd_null_curves";

// Distinct lines past this many make the pair counts of the pattern method
// larger than the lines themselves for typical tables; such tables take the
// direct method.
constexpr arma::uword most_patterns = 512;

// The table's lines by conversation: conversation c is lines.cols(bounds[c],
// bounds[c + 1] - 1).
struct Conversations {
  const Matrix& lines;
  const std::vector<std::int64_t>& bounds;
  arma::uword count() const { return bounds.size() - 1; }
  arma::uword begin(arma::uword c) const { return static_cast<arma::uword>(bounds[c]); }
  arma::uword end(arma::uword c) const { return static_cast<arma::uword>(bounds[c + 1]); }
};

// Every distinct line once (columns of `values`) and each line's index into
// them; `complete` is false when there are more than `limit` distinct lines,
// and the rest is then unset.
struct LinePatterns {
  Matrix values;
  std::vector<std::uint32_t> id;
  bool complete = false;
};

std::uint64_t line_hash(const double* x, arma::uword k) {
  std::uint64_t h = 0x9E3779B97F4A7C15ULL;
  for (arma::uword a = 0; a < k; ++a) {
    std::uint64_t bits = 0;
    // -0 and +0 are the same value, so they must hash alike.
    if (x[a] != 0.0) std::memcpy(&bits, &x[a], sizeof bits);
    h ^= bits + 0x9E3779B97F4A7C15ULL + (h << 6) + (h >> 2);
  }
  return h;
}

LinePatterns distinct_lines(const Matrix& lines, arma::uword limit) {
  const arma::uword k = lines.n_rows;
  LinePatterns out;
  out.id.resize(lines.n_cols);
  std::vector<arma::uword> first;  // the first line of each pattern
  std::unordered_multimap<std::uint64_t, std::uint32_t> seen;
  for (arma::uword j = 0; j < lines.n_cols; ++j) {
    const double* x = lines.colptr(j);
    const std::uint64_t h = line_hash(x, k);
    const auto range = seen.equal_range(h);
    auto match = std::find_if(range.first, range.second, [&](const auto& entry) {
      return std::equal(x, x + k, lines.colptr(first[entry.second]));
    });
    if (match != range.second) {
      out.id[j] = match->second;
      continue;
    }
    if (first.size() == limit) return out;
    out.id[j] = static_cast<std::uint32_t>(first.size());
    seen.emplace(h, out.id[j]);
    first.push_back(j);
  }
  out.values.set_size(k, first.size());
  for (arma::uword p = 0; p < first.size(); ++p) out.values.col(p) = lines.col(first[p]);
  out.complete = true;
  return out;
}

// Uniform on [0, bound) from the generator's 64-bit outputs: v % bound,
// rejecting the few outputs below 2^64 mod bound, which would favour small
// values. A 64-bit division costs as much as the rest of a draw, so
//  * the rejection threshold, being below bound, is needed only for an
//    output below bound, which almost never comes;
//  * the remainder of a bound up to `tabled` is the high half of
//    ((c v) mod 2^128) bound with c = ceil(2^128 / bound), exact for every
//    64-bit v (Lemire, Kaser and Kurz, "Faster remainder by direct
//    computation", 2019), with c computed once per call for every bound
//    its shuffles use.
// Both give exactly the draws of the plain rule.
class BoundedDraws {
 public:
  explicit BoundedDraws(std::uint64_t largest_bound) {
#if defined(__SIZEOF_INT128__)
    const std::uint64_t tabled = std::min<std::uint64_t>(largest_bound, std::uint64_t{1} << 20);
    if (tabled >= 2) inverse_.resize(tabled + 1);
    for (std::uint64_t bound = 2; bound <= tabled; ++bound) inverse_[bound] = ~Wide{0} / bound + 1;
#else
    (void)largest_bound;
#endif
  }

  std::uint64_t operator()(std::mt19937_64& generator, std::uint64_t bound) const {
    for (;;) {
      const std::uint64_t v = generator();
      if (v < bound && v < (0 - bound) % bound) continue;
      return remainder(v, bound);
    }
  }

 private:
#if defined(__SIZEOF_INT128__)
  using Wide = unsigned __int128;
  std::vector<Wide> inverse_;

  std::uint64_t remainder(std::uint64_t v, std::uint64_t bound) const {
    if (bound >= inverse_.size()) return v % bound;
    const Wide low = inverse_[bound] * v;
    const Wide upper = static_cast<Wide>(static_cast<std::uint64_t>(low >> 64)) * bound;
    const Wide lower = static_cast<Wide>(static_cast<std::uint64_t>(low)) * bound;
    return static_cast<std::uint64_t>((upper + (lower >> 64)) >> 64);
  }
#else
  std::uint64_t remainder(std::uint64_t v, std::uint64_t bound) const { return v % bound; }
#endif
};

std::mt19937_64 shuffle_generator(std::uint64_t seed, std::uint64_t replicate) {
  std::seed_seq sequence{static_cast<std::uint32_t>(seed), static_cast<std::uint32_t>(seed >> 32),
                         static_cast<std::uint32_t>(replicate), static_cast<std::uint32_t>(replicate >> 32)};
  return std::mt19937_64(sequence);
}

// Shuffles each conversation's block of `items` in place, conversations in
// order (Fisher-Yates).
template <typename T>
void shuffle_within(std::vector<T>& items, const Conversations& conv, std::mt19937_64& generator,
                    const BoundedDraws& draw_below) {
  for (arma::uword c = 0; c < conv.count(); ++c) {
    const arma::uword first = conv.begin(c);
    for (arma::uword i = conv.end(c) - first; i > 1; --i) {
      const arma::uword j = static_cast<arma::uword>(draw_below(generator, i));
      std::swap(items[first + i - 1], items[first + j]);
    }
  }
}

// The curve from patterns: the pooled lag cross-products are P H_L P^T,
// with H_L counting the (line t, line t + L) pairs of patterns, so the work
// per lag is one count per line pair instead of k^2 products. Sums and
// squares of the blocks are kept up to date as the lag grows by one.
struct PatternCurve {
  const LinePatterns& patterns;
  const Conversations& conv;
  arma::uword max_lag;
  std::int64_t min_overlap;
  arma::Cube<double> pair_counts;  // D x D x (N + 1)
  arma::Cube<double> correction;   // k x k x (N + 1): sum of s_e s_l^T / n
  ColVec weight, chance, squares;

  PatternCurve(const LinePatterns& p, const Conversations& c, arma::uword last_lag, std::int64_t overlap)
      : patterns(p), conv(c), max_lag(last_lag), min_overlap(overlap),
        pair_counts(p.values.n_cols, p.values.n_cols, last_lag + 1),
        correction(p.values.n_rows, p.values.n_rows, last_lag + 1), weight(last_lag + 1), chance(last_lag + 1),
        squares(arma::sum(arma::square(p.values), 0).t()) {}

  void operator()(const std::vector<std::uint32_t>& id, CcdWindowResult& record) {
    pair_counts.zeros();
    correction.zeros();
    weight.zeros();
    chance.zeros();
    const Matrix& values = patterns.values;
    const arma::uword d = values.n_cols, k = values.n_rows;
    // Plain loops over k: these run once per conversation and lag, where the
    // library's small-matrix calls cost more than the arithmetic.
    std::vector<double> sum_earlier(k), sum_later(k);
    const auto add_line = [&](std::vector<double>& sum, std::uint32_t p, double sign) {
      const double* x = values.colptr(p);
      for (arma::uword a = 0; a < k; ++a) sum[a] += sign * x[a];
    };
    const auto squared_norm = [k](const std::vector<double>& v) {
      double total = 0.0;
      for (arma::uword a = 0; a < k; ++a) total += v[a] * v[a];
      return total;
    };
    for (arma::uword c = 0; c < conv.count(); ++c) {
      const std::uint32_t* line = id.data() + conv.begin(c);
      const std::int64_t length = static_cast<std::int64_t>(conv.end(c) - conv.begin(c));
      const std::int64_t last = std::min<std::int64_t>(static_cast<std::int64_t>(max_lag), length - min_overlap);
      if (last < 0) continue;
      std::fill(sum_earlier.begin(), sum_earlier.end(), 0.0);
      double squares_earlier = 0.0;
      for (std::int64_t t = 0; t < length; ++t) {
        add_line(sum_earlier, line[t], 1.0);
        squares_earlier += squares(line[t]);
      }
      sum_later = sum_earlier;
      double squares_later = squares_earlier;
      for (std::int64_t lag = 0; lag <= last; ++lag) {
        const std::int64_t n = length - lag;
        const arma::uword slice = static_cast<arma::uword>(lag);
        double* counts = pair_counts.slice_memptr(slice);
        for (std::int64_t t = 0; t < n; ++t) counts[line[t] + d * line[t + lag]] += 1.0;
        const double nd = static_cast<double>(n);
        double* cross = correction.slice_memptr(slice);
        for (arma::uword b = 0; b < k; ++b) {
          for (arma::uword a = 0; a < k; ++a) cross[a + k * b] += (sum_earlier[a] / nd) * sum_later[b];
        }
        const double ss_earlier = std::max(squares_earlier - squared_norm(sum_earlier) / nd, 0.0);
        const double ss_later = std::max(squares_later - squared_norm(sum_later) / nd, 0.0);
        chance(slice) += ss_earlier / (nd - 1.0) * (ss_later / (nd - 1.0)) * nd;
        weight(slice) += nd;
        // Next lag: the earlier block loses its last line, the later block its first.
        add_line(sum_earlier, line[n - 1], -1.0);
        squares_earlier -= squares(line[n - 1]);
        add_line(sum_later, line[lag], -1.0);
        squares_later -= squares(line[lag]);
      }
    }
    for (arma::uword lag = 0; lag <= max_lag; ++lag) {
      if (!(weight(lag) > 0.0)) continue;
      const Matrix pooled = values * (pair_counts.slice(lag) * values.t()) - correction.slice(lag);
      write_lag_statistics(pooled, weight(lag), chance(lag), static_cast<std::int64_t>(lag), record);
    }
  }
};

// ccd_window over the lines in the order `order`.
CcdWindowResult direct_curve(const Conversations& conv, const std::vector<arma::uword>& order,
                             std::int32_t max_window, std::int32_t min_overlap) {
  std::vector<Matrix> tables;
  tables.reserve(conv.count());
  const arma::uword k = conv.lines.n_rows;
  for (arma::uword c = 0; c < conv.count(); ++c) {
    // Gathered by hand: the library's element selection reads through the
    // null buffer of a table without codes.
    const arma::uword first = conv.begin(c), length = conv.end(c) - first;
    Matrix table(length, k);
    for (arma::uword a = 0; a < k; ++a) {
      double* column = table.colptr(a);
      for (arma::uword t = 0; t < length; ++t) column[t] = conv.lines(a, order[first + t]);
    }
    tables.push_back(std::move(table));
  }
  return ccd_window(tables, max_window, min_overlap);
}

// Rough operation counts of the two methods for one curve.
bool patterns_pay(const Matrix& lines, const LinePatterns& patterns, arma::uword conversations, arma::uword lags) {
  const double n = static_cast<double>(lines.n_cols), k = static_cast<double>(lines.n_rows);
  const double d = static_cast<double>(patterns.values.n_cols), c = static_cast<double>(conversations);
  const double per_lag_patterns = n + c * k * k + d * d * (k + 1.0) + d * k * k;
  const double per_lag_direct = 2.0 * n * k * k + c * k * k;
  // The pair counts of one thread stay within 64 MB.
  const bool counts_fit = d * d * static_cast<double>(lags) <= static_cast<double>(1 << 23);
  return counts_fit && per_lag_patterns < per_lag_direct;
}

void require_arguments(const Matrix& lines, const std::vector<std::int64_t>& boundaries, std::int32_t max_window,
                       std::int32_t min_overlap, std::int64_t replicates) {
  if (max_window < 0) throw std::invalid_argument(operation_message(operation, "max_window must be >= 0"));
  if (min_overlap < 1) throw std::invalid_argument(operation_message(operation, "min_overlap must be >= 1"));
  if (replicates < 0) throw std::invalid_argument(operation_message(operation, "replicates must be >= 0"));
  require_conversation_boundaries(operation, boundaries, static_cast<std::int64_t>(lines.n_cols));
}

}  // namespace

CcdNullCurves ccd_null_curves(const Matrix& lines, const std::vector<std::int64_t>& boundaries,
                              std::int32_t max_window, std::int32_t min_overlap, std::int64_t replicates,
                              std::uint64_t seed, CcdNullMethod method) {
  const SerialBlas serial_blas;  // BLAS on this thread: see blas_threads.hpp
  require_arguments(lines, boundaries, max_window, min_overlap, replicates);
  const arma::uword lags = static_cast<arma::uword>(max_window) + 1;
  const std::uint64_t reps = static_cast<std::uint64_t>(replicates);
  require_memory_for(operation, checked_product(operation, lags, reps + 1));
  const Conversations conv{lines, boundaries};
  std::int64_t longest = 0;
  for (arma::uword c = 0; c < conv.count(); ++c) {
    longest = std::max(longest, static_cast<std::int64_t>(conv.end(c) - conv.begin(c)));
  }
  // The last lag at which some conversation takes part (-1: none does).
  const std::int64_t last_lag = std::min<std::int64_t>(max_window, longest - min_overlap);

  BinaryLines binary;
  const bool use_binary = (method == CcdNullMethod::automatic || method == CcdNullMethod::binary) &&
                          pack_binary_lines(lines, binary);
  if (method == CcdNullMethod::binary && !use_binary) {
    throw std::invalid_argument(operation_message(operation, "the binary method needs codes that are all 0 or 1"));
  }
  if (use_binary && last_lag >= 0) {
    const std::uint64_t k = binary.codes;
    require_memory_for(operation, checked_product(operation, checked_product(operation, k, k),
                                                  static_cast<std::uint64_t>(last_lag) + 1));
  }
  // Without codes ccd_window gives NaN throughout; non-finite codes never
  // match themselves as patterns. Both take the direct method.
  LinePatterns patterns;
  if (!use_binary && method != CcdNullMethod::direct && lines.n_rows > 0 && lines.is_finite()) {
    patterns = distinct_lines(lines, most_patterns);
  }
  const bool use_patterns = !use_binary && patterns.complete &&
                            (method == CcdNullMethod::patterns || patterns_pay(lines, patterns, conv.count(), lags));
  if (use_patterns) {
    require_memory_for(operation, checked_product(operation, checked_product(operation, patterns.values.n_cols,
                                                                             patterns.values.n_cols),
                                                  lags));
  }

  CcdNullCurves out;
  out.null.set_size(lags, static_cast<arma::uword>(reps));
  // The divisors' table pays only over many draws: none without shuffles.
  const BoundedDraws draw_below(reps > 0 ? static_cast<std::uint64_t>(longest) : 0);
  // Lines in the order of curve r: as given for r = -1, shuffle r for r >= 0.
  const auto arrange = [&](auto& items, std::int64_t r) {
    if (r < 0) return;
    std::mt19937_64 generator = shuffle_generator(seed, static_cast<std::uint64_t>(r));
    shuffle_within(items, conv, generator, draw_below);
  };
  // Each range copies it: the conversations' totals are then counted once.
  std::optional<BinaryLagStatistics> binary_prototype;
  if (use_binary && last_lag >= 0) binary_prototype.emplace(binary, boundaries, last_lag, min_overlap);
  auto curves = [&](std::int64_t begin, std::int64_t end) {
    std::optional<BinaryLagStatistics> binary_curve = binary_prototype;
    std::optional<PatternCurve> pattern_curve;
    if (use_patterns) pattern_curve.emplace(patterns, conv, lags - 1, min_overlap);
    std::vector<std::uint32_t> id;
    std::vector<arma::uword> order;
    std::vector<std::uint64_t> arranged;
    for (std::int64_t r = begin; r < end; ++r) {
      CcdWindowResult record = unfilled_ccd_window_result(max_window);
      if (binary_curve && binary.words == 1) {
        // One word per line: the shuffle moves the lines' bits themselves.
        arranged = binary.bits;
        arrange(arranged, r);
        (*binary_curve)(arranged.data(), record);
      } else if (binary_curve) {
        order.resize(lines.n_cols);
        std::iota(order.begin(), order.end(), arma::uword{0});
        arrange(order, r);
        arranged.resize(binary.bits.size());
        for (arma::uword t = 0; t < order.size(); ++t) {
          std::copy_n(binary.bits.data() + order[t] * binary.words, binary.words,
                      arranged.data() + t * binary.words);
        }
        (*binary_curve)(arranged.data(), record);
      } else if (use_patterns) {
        id = patterns.id;
        arrange(id, r);
        (*pattern_curve)(id, record);
      } else if (!use_binary) {
        order.resize(lines.n_cols);
        std::iota(order.begin(), order.end(), arma::uword{0});
        arrange(order, r);
        record = direct_curve(conv, order, max_window, min_overlap);
      }
      if (r < 0) {
        out.statistics = std::move(record);
      } else {
        const ColVec& d = record.frob_unbiased_signed;
        std::copy(d.begin(), d.end(), out.null.colptr(static_cast<arma::uword>(r)));
      }
    }
  };
  curves(-1, 0);
  select_peak_and_window(out.statistics);
  out.observed = out.statistics.frob_unbiased_signed;
  parallel_ranges(reps, 1, [&](std::uint64_t begin, std::uint64_t end) {
    curves(static_cast<std::int64_t>(begin), static_cast<std::int64_t>(end));
  });
  return out;
}

}  // namespace wexa

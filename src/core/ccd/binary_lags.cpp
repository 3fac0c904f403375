#include "ccd/binary_lags.hpp"

#include "foundations/vector_clones.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace wexa {

namespace {

// Words of one block of the counting pass: the block's bits of every code
// and their shifted copies stay in the first-level cache (2 x 20 codes x
// 512 bytes for a typical table).
constexpr arma::uword block_words = 64;

// Bytes of the centring's per-chunk buffers: chunks are as large as this
// allows, so that its products have long inner dimensions.
constexpr arma::uword centring_bytes = std::uint64_t{1} << 22;

inline unsigned set_bits(std::uint64_t x) { return static_cast<unsigned>(__builtin_popcountll(x)); }

// Transposes a 64 x 64 bit matrix in place: afterwards bit t of word a is
// what bit a of word t was. Swaps ever smaller blocks: 32 x 32, then 16 x 16
// within them, down to single bits.
void transpose64(std::uint64_t* x) {
  std::uint64_t m = 0x00000000FFFFFFFFULL;
  for (unsigned j = 32; j != 0; j >>= 1, m ^= m << j) {
    for (unsigned k = 0; k < 64; k = ((k | j) + 1) & ~j) {
      const std::uint64_t t = ((x[k] >> j) ^ x[k | j]) & m;
      x[k] ^= t << j;
      x[k | j] ^= t;
    }
  }
}

// Sets bits lo .. hi - 1 (lo < hi) of the words at `words`.
void set_range(std::uint64_t* words, std::uint64_t lo, std::uint64_t hi) {
  const std::uint64_t first = lo >> 6, last = (hi - 1) >> 6;
  const std::uint64_t head = ~std::uint64_t{0} << (lo & 63);
  const std::uint64_t tail = ~std::uint64_t{0} >> (63 - ((hi - 1) & 63));
  if (first == last) {
    words[first] |= head & tail;
    return;
  }
  words[first] |= head;
  for (std::uint64_t w = first + 1; w < last; ++w) words[w] = ~std::uint64_t{0};
  words[last] |= tail;
}

// counts[i + codes * j] += sum over the n words of popcount(a_i & b_j), a_i
// at a + i * a_stride, b_j at b + j * b_stride. Nearly all of the method's
// time: two codes of the later block share each pass over the earlier one.
WEXA_VECTOR_CLONES
void add_pair_counts(const std::uint64_t* a, arma::uword a_stride, const std::uint64_t* b, arma::uword b_stride,
                     arma::uword codes, arma::uword n, std::uint64_t* counts) {
  arma::uword j = 0;
  for (; j + 2 <= codes; j += 2) {
    const std::uint64_t* b0 = b + j * b_stride;
    const std::uint64_t* b1 = b0 + b_stride;
    for (arma::uword i = 0; i < codes; ++i) {
      const std::uint64_t* ai = a + i * a_stride;
      std::uint64_t c0 = 0, c1 = 0;
      for (arma::uword w = 0; w < n; ++w) {
        c0 += set_bits(ai[w] & b0[w]);
        c1 += set_bits(ai[w] & b1[w]);
      }
      counts[i + codes * j] += c0;
      counts[i + codes * (j + 1)] += c1;
    }
  }
  for (; j < codes; ++j) {
    const std::uint64_t* bj = b + j * b_stride;
    for (arma::uword i = 0; i < codes; ++i) {
      const std::uint64_t* ai = a + i * a_stride;
      std::uint64_t c = 0;
      for (arma::uword w = 0; w < n; ++w) c += set_bits(ai[w] & bj[w]);
      counts[i + codes * j] += c;
    }
  }
}

// Adds the codes of one packed line to `sums`; returns how many are set.
unsigned add_line(double* sums, const std::uint64_t* line, arma::uword words) {
  unsigned total = 0;
  for (arma::uword w = 0; w < words; ++w) {
    std::uint64_t x = line[w];
    total += set_bits(x);
    while (x != 0) {
      sums[w * 64 + static_cast<arma::uword>(__builtin_ctzll(x))] += 1.0;
      x &= x - 1;
    }
  }
  return total;
}

}  // namespace

bool pack_binary_lines(const Matrix& lines, BinaryLines& out) {
  out = BinaryLines{};
  const arma::uword k = lines.n_rows, n = lines.n_cols;
  if (k == 0) return false;
  const arma::uword words = (k + 63) / 64;
  std::vector<std::uint64_t> bits(n * words, 0);
  for (arma::uword j = 0; j < n; ++j) {
    const double* x = lines.colptr(j);
    std::uint64_t* line = bits.data() + j * words;
    for (arma::uword a = 0; a < k; ++a) {
      if (x[a] == 1.0) {
        line[a >> 6] |= std::uint64_t{1} << (a & 63);
      } else if (x[a] != 0.0) {
        return false;
      }
    }
  }
  out.codes = k;
  out.words = words;
  out.count = n;
  out.bits = std::move(bits);
  return true;
}

BinaryLagStatistics::BinaryLagStatistics(const BinaryLines& lines, const std::vector<std::int64_t>& bounds,
                                         std::int64_t last_lag, std::int64_t min_overlap)
    : codes_(lines.codes), words_(lines.words), lines_(lines.count), plane_words_((lines.count + 63) / 64),
      last_lag_(last_lag), min_overlap_(min_overlap) {
  const arma::uword conversations = bounds.size() - 1;
  const arma::uword lags = static_cast<arma::uword>(last_lag) + 1;
  begin_.resize(conversations);
  length_.resize(conversations);
  totals_.zeros(codes_, conversations);
  squares_.assign(conversations, 0.0);
  for (arma::uword c = 0; c < conversations; ++c) {
    begin_[c] = bounds[c];
    length_[c] = bounds[c + 1] - bounds[c];
    double squares = 0.0;
    for (std::int64_t t = bounds[c]; t < bounds[c + 1]; ++t) {
      squares += add_line(totals_.colptr(c), lines.bits.data() + static_cast<arma::uword>(t) * words_, words_);
    }
    squares_[c] = squares;
  }
  chunk_ = std::max<arma::uword>(1, centring_bytes / (2 * sizeof(double) * codes_ * lags));
  chunk_ = std::min<arma::uword>(chunk_, std::max<arma::uword>(conversations, 1));

  planes_.assign(codes_ * plane_words_, 0);
  shifted_.assign(codes_ * block_words, 0);
  mask_.assign(block_words, 0);
  counts_.assign(lags * codes_ * codes_, 0);
  earlier_.assign(lags * chunk_ * codes_, 0.0);
  later_.assign(lags * chunk_ * codes_, 0.0);
  filled_.assign(lags, 0);
  centring_.zeros(codes_, codes_, lags);
  weight_.assign(lags, 0.0);
  chance_.assign(lags, 0.0);
}

void BinaryLagStatistics::transpose_into_planes(const std::uint64_t* arranged) {
  std::uint64_t block[64];
  for (arma::uword b = 0; b < plane_words_; ++b) {
    const arma::uword first = b * 64, in_block = std::min<arma::uword>(64, lines_ - first);
    for (arma::uword w = 0; w < words_; ++w) {
      for (arma::uword t = 0; t < 64; ++t) block[t] = t < in_block ? arranged[(first + t) * words_ + w] : 0;
      transpose64(block);
      const arma::uword in_word = std::min<arma::uword>(64, codes_ - w * 64);
      for (arma::uword a = 0; a < in_word; ++a) planes_[(w * 64 + a) * plane_words_ + b] = block[a];
    }
  }
}

void BinaryLagStatistics::count_lag_pairs() {
  std::fill(counts_.begin(), counts_.end(), 0);
  const arma::uword conversations = begin_.size();
  const auto plane_word = [&](arma::uword code, std::uint64_t w) {
    return w < plane_words_ ? planes_[code * plane_words_ + w] : 0;
  };
  for (arma::uword w0 = 0; w0 < plane_words_; w0 += block_words) {
    const arma::uword n = std::min(block_words, plane_words_ - w0);
    const std::int64_t low = static_cast<std::int64_t>(w0 * 64);
    const std::int64_t high = static_cast<std::int64_t>((w0 + n) * 64);
    // The conversations with lines in this block.
    arma::uword c0 = 0, c1 = conversations;
    {
      arma::uword lo = 0, hi = conversations;
      while (lo < hi) {  // first conversation that ends after `low`
        const arma::uword mid = (lo + hi) / 2;
        if (begin_[mid] + length_[mid] <= low) lo = mid + 1;
        else hi = mid;
      }
      c0 = lo;
      c1 = c0;
      while (c1 < conversations && begin_[c1] < high) ++c1;
    }
    for (std::int64_t lag = 0; lag <= last_lag_; ++lag) {
      // Line t counts at this lag when t + lag lies in its conversation and
      // that conversation takes part.
      std::fill(mask_.begin(), mask_.begin() + n, 0);
      bool any = false;
      for (arma::uword c = c0; c < c1; ++c) {
        if (length_[c] - lag < min_overlap_) continue;
        const std::int64_t from = std::max(begin_[c], low);
        const std::int64_t to = std::min(begin_[c] + length_[c] - lag, high);
        if (from >= to) continue;
        set_range(mask_.data(), static_cast<std::uint64_t>(from - low), static_cast<std::uint64_t>(to - low));
        any = true;
      }
      if (!any) continue;
      const std::uint64_t whole = static_cast<std::uint64_t>(lag) >> 6;
      const unsigned part = static_cast<unsigned>(lag & 63);
      for (arma::uword j = 0; j < codes_; ++j) {
        std::uint64_t* out = shifted_.data() + j * block_words;
        for (arma::uword w = 0; w < n; ++w) {
          const std::uint64_t at = w0 + w + whole;
          std::uint64_t s = plane_word(j, at);
          if (part != 0) s = (s >> part) | (plane_word(j, at + 1) << (64 - part));
          out[w] = s & mask_[w];
        }
      }
      add_pair_counts(planes_.data() + w0, plane_words_, shifted_.data(), block_words, codes_, n,
                      counts_.data() + static_cast<arma::uword>(lag) * codes_ * codes_);
    }
  }
}

void BinaryLagStatistics::centre(const std::uint64_t* arranged) {
  centring_.zeros();
  std::fill(weight_.begin(), weight_.end(), 0.0);
  std::fill(chance_.begin(), chance_.end(), 0.0);
  const arma::uword conversations = begin_.size();
  const arma::uword k = codes_;
  std::vector<double> head(k), tail(k);
  for (arma::uword c0 = 0; c0 < conversations; c0 += chunk_) {
    const arma::uword c1 = std::min(conversations, c0 + chunk_);
    std::fill(filled_.begin(), filled_.end(), 0);
    for (arma::uword c = c0; c < c1; ++c) {
      const std::int64_t length = length_[c];
      const std::int64_t last = std::min(last_lag_, length - min_overlap_);
      if (last < 0) continue;
      const std::uint64_t* line = arranged + static_cast<arma::uword>(begin_[c]) * words_;
      const double* total = totals_.colptr(c);
      std::fill(head.begin(), head.end(), 0.0);
      std::fill(tail.begin(), tail.end(), 0.0);
      double head_squares = 0.0, tail_squares = 0.0;
      for (std::int64_t lag = 0; lag <= last; ++lag) {
        const arma::uword l = static_cast<arma::uword>(lag);
        const double nd = static_cast<double>(length - lag);
        const arma::uword slot = (l * chunk_ + filled_[l]++) * k;
        double* earlier = earlier_.data() + slot;
        double* later = later_.data() + slot;
        // Sums of the earlier block (lines 0 .. n-1: all but the last `lag`)
        // and the later one (lines lag .. T-1: all but the first `lag`).
        double ee = 0.0, ll = 0.0;
        for (arma::uword a = 0; a < k; ++a) {
          const double e = total[a] - tail[a], s = total[a] - head[a];
          earlier[a] = e;
          later[a] = s / nd;
          ee += e * e;
          ll += s * s;
        }
        // Centred sums of squares, from whole numbers: n q - |s|^2 is exact.
        const double ss_earlier = (nd * (squares_[c] - tail_squares) - ee) / nd;
        const double ss_later = (nd * (squares_[c] - head_squares) - ll) / nd;
        chance_[l] += ss_earlier / (nd - 1.0) * (ss_later / (nd - 1.0)) * nd;
        weight_[l] += nd;
        if (lag == last) break;
        tail_squares += add_line(tail.data(), line + static_cast<arma::uword>(length - 1 - lag) * words_, words_);
        head_squares += add_line(head.data(), line + l * words_, words_);
      }
    }
    for (arma::uword l = 0; l < filled_.size(); ++l) {
      if (filled_[l] == 0) continue;
      const Matrix e(earlier_.data() + l * chunk_ * k, k, filled_[l], /*copy_aux_mem=*/false, /*strict=*/true);
      const Matrix s(later_.data() + l * chunk_ * k, k, filled_[l], /*copy_aux_mem=*/false, /*strict=*/true);
      centring_.slice(l) += e * s.t();
    }
  }
}

void BinaryLagStatistics::operator()(const std::uint64_t* arranged, CcdWindowResult& result) {
  transpose_into_planes(arranged);
  count_lag_pairs();
  centre(arranged);
  const arma::uword k = codes_;
  Matrix pooled(k, k);
  for (std::int64_t lag = 0; lag <= last_lag_; ++lag) {
    const arma::uword l = static_cast<arma::uword>(lag);
    if (!(weight_[l] > 0.0)) continue;
    const std::uint64_t* counts = counts_.data() + l * k * k;
    const double* centring = centring_.slice_memptr(l);
    for (arma::uword e = 0; e < k * k; ++e) pooled(e) = static_cast<double>(counts[e]) - centring[e];
    write_lag_statistics(pooled, weight_[l], chance_[l], lag, result);
  }
}

}  // namespace wexa

#include "ccd/binary_lags.hpp"

#include "foundations/vector_clones.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>

#if defined(__GNUC__) && !defined(__clang__) && defined(__x86_64__) && defined(__linux__) && \
    !defined(__SANITIZE_ADDRESS__)
#define WEXA_AVX2_COUNTS 1
#include <immintrin.h>
#endif

namespace wexa {

namespace {

// Words of one block of the counting pass: the block's bits of every code
// and their shifted copies stay in the first-level cache (2 x 20 codes x
// 512 bytes for a typical table).
constexpr arma::uword block_words = 64;

// Bytes of the centring's per-chunk buffers: chunks are as large as this
// allows, so that its products have long inner dimensions, while the
// buffers, written a few codes at a time all over, stay in the second-level
// cache.
constexpr arma::uword centring_bytes = std::uint64_t{1} << 20;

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

// Up to this many codes, gathering each code's bits costs less than a full
// 64 x 64 transpose.
constexpr arma::uword few_codes = 32;

// The planes of lines of one word each: bit t % 64 of word t / 64 of plane
// a is bit a of line t.
WEXA_VECTOR_CLONES
void gather_planes(const std::uint64_t* lines, arma::uword n, arma::uword codes, arma::uword plane_words,
                   std::uint64_t* planes) {
  for (arma::uword b = 0; b < plane_words; ++b) {
    const std::uint64_t* x = lines + b * 64;
    const arma::uword in_block = std::min<arma::uword>(64, n - b * 64);
    for (arma::uword a = 0; a < codes; ++a) {
      std::uint64_t word = 0;
      for (arma::uword t = 0; t < in_block; ++t) word |= ((x[t] >> a) & 1) << t;
      planes[a * plane_words + b] = word;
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
// at a + i * a_stride, b_j at b + j * b_stride: nearly all of the method's
// time.
void add_pair_counts_plain(const std::uint64_t* a, arma::uword a_stride, const std::uint64_t* b,
                           arma::uword b_stride, arma::uword codes, arma::uword n, std::uint64_t* counts) {
  for (arma::uword j = 0; j < codes; ++j) {
    const std::uint64_t* bj = b + j * b_stride;
    for (arma::uword i = 0; i < codes; ++i) {
      const std::uint64_t* ai = a + i * a_stride;
      std::uint64_t c = 0;
      for (arma::uword w = 0; w < n; ++w) c += set_bits(ai[w] & bj[w]);
      counts[i + codes * j] += c;
    }
  }
}

#ifdef WEXA_AVX2_COUNTS
// The same with 256-bit registers, counting each half byte by table look-up
// (Mula, Kurz and Lemire, "Faster population counts using AVX2
// instructions", 2018): the processor's own popcount takes one 64-bit word
// at a time on one port. n <= block_words: byte counts of up to 16 vectors
// (at most 8 each) cannot overflow before they are summed.
#define WEXA_AVX2 __attribute__((target("avx2,popcnt")))

// Set bits of each byte of v.
WEXA_AVX2 inline __m256i byte_counts(__m256i v) {
  const __m256i table = _mm256_setr_epi8(0, 1, 1, 2, 1, 2, 2, 3, 1, 2, 2, 3, 2, 3, 3, 4, 0, 1, 1, 2, 1, 2, 2, 3, 1,
                                         2, 2, 3, 2, 3, 3, 4);
  const __m256i nibble = _mm256_set1_epi8(0x0F);
  const __m256i low = _mm256_shuffle_epi8(table, _mm256_and_si256(v, nibble));
  const __m256i high = _mm256_shuffle_epi8(table, _mm256_and_si256(_mm256_srli_epi16(v, 4), nibble));
  return _mm256_add_epi8(low, high);
}

WEXA_AVX2 inline std::uint64_t byte_total(__m256i per_byte) {
  const __m256i sums = _mm256_sad_epu8(per_byte, _mm256_setzero_si256());
  return static_cast<std::uint64_t>(_mm256_extract_epi64(sums, 0)) +
         static_cast<std::uint64_t>(_mm256_extract_epi64(sums, 1)) +
         static_cast<std::uint64_t>(_mm256_extract_epi64(sums, 2)) +
         static_cast<std::uint64_t>(_mm256_extract_epi64(sums, 3));
}

// Set bits of a[0..3] & b[0..3], per byte.
WEXA_AVX2 inline __m256i and_counts(const std::uint64_t* a, const std::uint64_t* b) {
  return byte_counts(_mm256_and_si256(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(a)),
                                      _mm256_loadu_si256(reinterpret_cast<const __m256i*>(b))));
}

WEXA_AVX2 void add_pair_counts_avx2(const std::uint64_t* a, arma::uword a_stride, const std::uint64_t* b,
                                    arma::uword b_stride, arma::uword codes, arma::uword n, std::uint64_t* counts) {
  // Two codes of the later block share each pass over the earlier one.
  const arma::uword vectors = n / 4;
  arma::uword j = 0;
  for (; j + 2 <= codes; j += 2) {
    const std::uint64_t* b0 = b + j * b_stride;
    const std::uint64_t* b1 = b0 + b_stride;
    for (arma::uword i = 0; i < codes; ++i) {
      const std::uint64_t* ai = a + i * a_stride;
      __m256i c0 = _mm256_setzero_si256(), c1 = _mm256_setzero_si256();
      for (arma::uword v = 0; v < vectors; ++v) {
        c0 = _mm256_add_epi8(c0, and_counts(ai + 4 * v, b0 + 4 * v));
        c1 = _mm256_add_epi8(c1, and_counts(ai + 4 * v, b1 + 4 * v));
      }
      std::uint64_t s0 = byte_total(c0), s1 = byte_total(c1);
      for (arma::uword w = 4 * vectors; w < n; ++w) {
        s0 += static_cast<std::uint64_t>(__builtin_popcountll(ai[w] & b0[w]));
        s1 += static_cast<std::uint64_t>(__builtin_popcountll(ai[w] & b1[w]));
      }
      counts[i + codes * j] += s0;
      counts[i + codes * (j + 1)] += s1;
    }
  }
  for (; j < codes; ++j) {
    const std::uint64_t* bj = b + j * b_stride;
    for (arma::uword i = 0; i < codes; ++i) {
      const std::uint64_t* ai = a + i * a_stride;
      __m256i c = _mm256_setzero_si256();
      for (arma::uword v = 0; v < vectors; ++v) {
        c = _mm256_add_epi8(c, and_counts(ai + 4 * v, bj + 4 * v));
      }
      std::uint64_t sum = byte_total(c);
      for (arma::uword w = 4 * vectors; w < n; ++w) {
        sum += static_cast<std::uint64_t>(__builtin_popcountll(ai[w] & bj[w]));
      }
      counts[i + codes * j] += sum;
    }
  }
}

// The same again with 512-bit registers where the processor has byte
// shuffles of that width (AVX-512BW): half the instructions per word.
#define WEXA_AVX512 __attribute__((target("avx512f,avx512bw,popcnt")))

// Set bits of every half byte, four times over (the shuffles look up within
// each 128-bit lane).
alignas(64) constexpr std::uint8_t half_byte_bits[64] = {
    0, 1, 1, 2, 1, 2, 2, 3, 1, 2, 2, 3, 2, 3, 3, 4, 0, 1, 1, 2, 1, 2, 2, 3, 1, 2, 2, 3, 2, 3, 3, 4,
    0, 1, 1, 2, 1, 2, 2, 3, 1, 2, 2, 3, 2, 3, 3, 4, 0, 1, 1, 2, 1, 2, 2, 3, 1, 2, 2, 3, 2, 3, 3, 4};

WEXA_AVX512 inline __m512i and_counts_512(const std::uint64_t* a, const std::uint64_t* b) {
  const __m512i table = _mm512_load_si512(half_byte_bits);
  const __m512i nibble = _mm512_set1_epi8(0x0F);
  const __m512i v = _mm512_and_si512(_mm512_loadu_si512(a), _mm512_loadu_si512(b));
  const __m512i low = _mm512_shuffle_epi8(table, _mm512_and_si512(v, nibble));
  const __m512i high = _mm512_shuffle_epi8(table, _mm512_and_si512(_mm512_srli_epi16(v, 4), nibble));
  return _mm512_add_epi8(low, high);
}

WEXA_AVX512 inline std::uint64_t byte_total_512(__m512i per_byte) {
  alignas(64) std::uint64_t sums[8];
  _mm512_store_si512(sums, _mm512_sad_epu8(per_byte, _mm512_setzero_si512()));
  return ((sums[0] + sums[1]) + (sums[2] + sums[3])) + ((sums[4] + sums[5]) + (sums[6] + sums[7]));
}

// n <= block_words: at most 8 vectors of 8 words, at most 64 per byte.
WEXA_AVX512 void add_pair_counts_avx512(const std::uint64_t* a, arma::uword a_stride, const std::uint64_t* b,
                                        arma::uword b_stride, arma::uword codes, arma::uword n,
                                        std::uint64_t* counts) {
  const arma::uword vectors = n / 8;
  arma::uword j = 0;
  for (; j + 2 <= codes; j += 2) {
    const std::uint64_t* b0 = b + j * b_stride;
    const std::uint64_t* b1 = b0 + b_stride;
    for (arma::uword i = 0; i < codes; ++i) {
      const std::uint64_t* ai = a + i * a_stride;
      __m512i c0 = _mm512_setzero_si512(), c1 = _mm512_setzero_si512();
      for (arma::uword v = 0; v < vectors; ++v) {
        c0 = _mm512_add_epi8(c0, and_counts_512(ai + 8 * v, b0 + 8 * v));
        c1 = _mm512_add_epi8(c1, and_counts_512(ai + 8 * v, b1 + 8 * v));
      }
      std::uint64_t s0 = byte_total_512(c0), s1 = byte_total_512(c1);
      for (arma::uword w = 8 * vectors; w < n; ++w) {
        s0 += static_cast<std::uint64_t>(__builtin_popcountll(ai[w] & b0[w]));
        s1 += static_cast<std::uint64_t>(__builtin_popcountll(ai[w] & b1[w]));
      }
      counts[i + codes * j] += s0;
      counts[i + codes * (j + 1)] += s1;
    }
  }
  for (; j < codes; ++j) {
    const std::uint64_t* bj = b + j * b_stride;
    for (arma::uword i = 0; i < codes; ++i) {
      const std::uint64_t* ai = a + i * a_stride;
      __m512i c = _mm512_setzero_si512();
      for (arma::uword v = 0; v < vectors; ++v) c = _mm512_add_epi8(c, and_counts_512(ai + 8 * v, bj + 8 * v));
      std::uint64_t sum = byte_total_512(c);
      for (arma::uword w = 8 * vectors; w < n; ++w) {
        sum += static_cast<std::uint64_t>(__builtin_popcountll(ai[w] & bj[w]));
      }
      counts[i + codes * j] += sum;
    }
  }
}

bool has_avx512bw() {
  static const bool has = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
           __builtin_cpu_supports("popcnt");
  }();
  return has;
}

bool has_avx2() {
  static const bool has = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("popcnt");
  }();
  return has;
}
#endif

// Every version gives the same whole numbers.
void add_pair_counts(const std::uint64_t* a, arma::uword a_stride, const std::uint64_t* b, arma::uword b_stride,
                     arma::uword codes, arma::uword n, std::uint64_t* counts) {
#ifdef WEXA_AVX2_COUNTS
  if (has_avx512bw()) return add_pair_counts_avx512(a, a_stride, b, b_stride, codes, n, counts);
  if (has_avx2()) return add_pair_counts_avx2(a, a_stride, b, b_stride, codes, n, counts);
#endif
  add_pair_counts_plain(a, a_stride, b, b_stride, codes, n, counts);
}

// Adds the codes of one packed line to `sums`; returns how many are set.
unsigned add_line(double* sums, const std::uint64_t* line, arma::uword words) {
  unsigned total = 0;
  for (arma::uword w = 0; w < words; ++w) {
    for (std::uint64_t x = line[w]; x != 0; x &= x - 1, ++total) {
      sums[w * 64 + static_cast<arma::uword>(__builtin_ctzll(x))] += 1.0;
    }
  }
  return total;
}

// Adds the codes of one packed line to `removed` (the sums of the lines
// taken off a block whose full sums are `total`) and updates `norm`, the
// squared norm of total - removed, to match; returns how many codes are set.
unsigned drop_line(double* removed, const double* total, double& norm, const std::uint64_t* line,
                   arma::uword words) {
  unsigned count = 0;
  for (arma::uword w = 0; w < words; ++w) {
    for (std::uint64_t x = line[w]; x != 0; x &= x - 1, ++count) {
      const arma::uword a = w * 64 + static_cast<arma::uword>(__builtin_ctzll(x));
      norm -= 2.0 * (total[a] - removed[a]) - 1.0;
      removed[a] += 1.0;
    }
  }
  return count;
}

}  // namespace

bool pack_binary_lines(const Matrix& lines, BinaryLines& out) {
  out = BinaryLines{};
  const arma::uword k = lines.n_rows, n = lines.n_cols;
  if (k == 0) return false;
  const arma::uword words = (k + 63) / 64;
  std::vector<std::uint64_t> bits(n * words, 0);
  // Without branches on the values: coded data are too irregular to
  // predict, and a mispredicted branch per code costs more than the test.
  bool other = false;
  for (arma::uword j = 0; j < n; ++j) {
    const double* x = lines.colptr(j);
    std::uint64_t* line = bits.data() + j * words;
    for (arma::uword a = 0; a < k; ++a) {
      const bool one = x[a] == 1.0;
      other |= !one & (x[a] != 0.0);
      line[a >> 6] |= static_cast<std::uint64_t>(one) << (a & 63);
    }
    if (other) return false;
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
  if (words_ == 1 && codes_ <= few_codes) {
    gather_planes(arranged, lines_, codes_, plane_words_, planes_.data());
    return;
  }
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
      const bool inside = w0 + n + whole + 1 <= plane_words_;  // no word past the end is read
      for (arma::uword j = 0; j < codes_; ++j) {
        std::uint64_t* out = shifted_.data() + j * block_words;
        const std::uint64_t* plane = planes_.data() + j * plane_words_ + w0 + whole;
        if (inside && part == 0) {
          for (arma::uword w = 0; w < n; ++w) out[w] = plane[w] & mask_[w];
        } else if (inside) {
          for (arma::uword w = 0; w < n; ++w) out[w] = ((plane[w] >> part) | (plane[w + 1] << (64 - part))) & mask_[w];
        } else {
          for (arma::uword w = 0; w < n; ++w) {
            const std::uint64_t at = w0 + w + whole;
            std::uint64_t s = plane_word(j, at);
            if (part != 0) s = (s >> part) | (plane_word(j, at + 1) << (64 - part));
            out[w] = s & mask_[w];
          }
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
      double ee = 0.0;  // |s_E|^2 and |s_L|^2, whole numbers
      for (arma::uword a = 0; a < k; ++a) ee += total[a] * total[a];
      double ll = ee;
      for (std::int64_t lag = 0; lag <= last; ++lag) {
        const arma::uword l = static_cast<arma::uword>(lag);
        const double nd = static_cast<double>(length - lag);
        const arma::uword slot = (l * chunk_ + filled_[l]++) * k;
        double* earlier = earlier_.data() + slot;
        double* later = later_.data() + slot;
        // Sums of the earlier block (lines 0 .. n-1: all but the last `lag`)
        // and the later one (lines lag .. T-1: all but the first `lag`).
        const double inverse = 1.0 / nd;
        for (arma::uword a = 0; a < k; ++a) {
          earlier[a] = total[a] - tail[a];
          later[a] = (total[a] - head[a]) * inverse;
        }
        // n times the centred sums of squares, n q - |s|^2: whole numbers,
        // exact. The chance term ss_E / (n - 1) * ss_L / (n - 1) * n then
        // takes one division (0 / 0 = NaN for n = 1, as in ccd_window).
        const double n_ss_earlier = nd * (squares_[c] - tail_squares) - ee;
        const double n_ss_later = nd * (squares_[c] - head_squares) - ll;
        chance_[l] += n_ss_earlier * n_ss_later / (nd * ((nd - 1.0) * (nd - 1.0)));
        weight_[l] += nd;
        if (lag == last) break;
        // The next lag drops the earlier block's last line and the later
        // block's first: |s - x|^2 = |s|^2 - sum over x's codes of (2 s_a - 1).
        tail_squares += drop_line(tail.data(), total, ee, line + static_cast<arma::uword>(length - 1 - lag) * words_,
                                  words_);
        head_squares += drop_line(head.data(), total, ll, line + l * words_, words_);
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

#include "foundations/transpose.hpp"

#include "foundations/validation.hpp"

#include <algorithm>
#include <cstdint>

#if defined(__linux__)
#include <sys/mman.h>
#endif

namespace wexa {

namespace {

// Fresh memory costs one page fault per 4 KiB page at first touch; asking
// for transparent huge pages (as numpy does for its large arrays) cuts that
// cost severalfold. A hint only: where it is refused nothing changes.
void advise_huge_pages(Matrix& m) {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
  constexpr std::uintptr_t huge_page = std::uintptr_t(2) << 20;
  const std::uintptr_t bytes = m.n_elem * sizeof(double);
  const std::uintptr_t begin = reinterpret_cast<std::uintptr_t>(m.memptr());
  const std::uintptr_t first = (begin + huge_page - 1) & ~(huge_page - 1);
  const std::uintptr_t last = (begin + bytes) & ~(huge_page - 1);
  if (bytes >= 2 * huge_page && last > first) madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
#else
  (void)m;
#endif
}

// One tile of the copy: dst(j, i) = src(i, j) for i in [i0, i1), j in [j0, j1).
// Full tiles have a fixed extent, which the compiler unrolls. With Test, the
// non-finite bits of the copied values are OR-ed into `flags`.
template <bool Test>
void copy_tile(const double* src, arma::uword rows, arma::uword cols, double* dst, arma::uword i0, arma::uword i1,
               arma::uword j0, arma::uword j1, std::uint64_t& flags) {
  constexpr arma::uword tile = 8;  // one cache line of doubles
  std::uint64_t f = 0;
  if (i1 - i0 == tile && j1 - j0 == tile) {
    for (arma::uword i = 0; i < tile; ++i) {
      for (arma::uword j = 0; j < tile; ++j) {
        const double v = src[i0 + i + (j0 + j) * rows];
        if (Test) f |= non_finite_bit(v);
        dst[j0 + j + (i0 + i) * cols] = v;
      }
    }
  } else {
    for (arma::uword i = i0; i < i1; ++i) {
      for (arma::uword j = j0; j < j1; ++j) {
        const double v = src[i + j * rows];
        if (Test) f |= non_finite_bit(v);
        dst[j + i * cols] = v;
      }
    }
  }
  if (Test) flags |= f;
}

// Tiles of 8 x 8, swept across the shorter side before stepping along the
// longer one, so that the lines in flight on both sides stay cached. (A plain
// element loop over a tall source misses the cache on every read.) Returns
// the OR of the non-finite bits when Test.
template <bool Test>
std::uint64_t copy_tiles(const double* data, arma::uword rows, arma::uword cols, double* dst) {
  constexpr arma::uword tile = 8;
  std::uint64_t flags = 0;
  if (rows >= cols) {
    for (arma::uword i0 = 0; i0 < rows; i0 += tile) {
      for (arma::uword j0 = 0; j0 < cols; j0 += tile) {
        copy_tile<Test>(data, rows, cols, dst, i0, std::min(rows, i0 + tile), j0, std::min(cols, j0 + tile), flags);
      }
    }
  } else {
    for (arma::uword j0 = 0; j0 < cols; j0 += tile) {
      for (arma::uword i0 = 0; i0 < rows; i0 += tile) {
        copy_tile<Test>(data, rows, cols, dst, i0, std::min(rows, i0 + tile), j0, std::min(cols, j0 + tile), flags);
      }
    }
  }
  return flags;
}

Matrix fresh_transpose_target(arma::uword rows, arma::uword cols) {
  Matrix out(cols, rows, arma::fill::none);
  if (out.n_elem != 0) advise_huge_pages(out);
  return out;
}

}  // namespace

Matrix transposed_copy(const double* data, arma::uword rows, arma::uword cols) {
  Matrix out = fresh_transpose_target(rows, cols);
  if (out.n_elem != 0) copy_tiles<false>(data, rows, cols, out.memptr());
  return out;
}

Matrix transposed_copy(const double* data, arma::uword rows, arma::uword cols, bool& finite) {
  Matrix out = fresh_transpose_target(rows, cols);
  finite = out.n_elem == 0 || (copy_tiles<true>(data, rows, cols, out.memptr()) & non_finite_mask) == 0;
  return out;
}

}  // namespace wexa

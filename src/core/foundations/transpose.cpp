#include "foundations/transpose.hpp"

#include "foundations/finiteness.hpp"
#include "foundations/memory.hpp"

#include <algorithm>
#include <cstdint>

namespace wexa {

namespace {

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

}  // namespace

Matrix transposed_copy(const double* data, arma::uword rows, arma::uword cols) {
  Matrix out = matrix_for_overwrite(cols, rows);
  if (out.n_elem != 0) copy_tiles<false>(data, rows, cols, out.memptr());
  return out;
}

Matrix transposed_copy(const double* data, arma::uword rows, arma::uword cols, bool& finite) {
  Matrix out = matrix_for_overwrite(cols, rows);
  finite = out.n_elem == 0 || (copy_tiles<true>(data, rows, cols, out.memptr()) & non_finite_mask) == 0;
  return out;
}

}  // namespace wexa

#include "foundations/memory.hpp"

#include <cstdint>

#if defined(__linux__)
#include <sys/mman.h>
#endif

namespace wexa {

namespace {

// Only a hint: whether the kernel takes it changes no result.
void advise_huge_pages(double* data, std::size_t count) {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
  constexpr std::uintptr_t huge_page = std::uintptr_t{1} << 21;
  const std::uintptr_t begin = reinterpret_cast<std::uintptr_t>(data);
  const std::uintptr_t end = begin + count * sizeof(double);
  const std::uintptr_t first = (begin + huge_page - 1) & ~(huge_page - 1);
  const std::uintptr_t last = end & ~(huge_page - 1);
  if (last >= first + 2 * huge_page) madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
#else
  (void)data;
  (void)count;
#endif
}

}  // namespace

Matrix matrix_for_overwrite(arma::uword rows, arma::uword cols) {
  Matrix m(rows, cols, arma::fill::none);
  if (m.n_elem > 0) advise_huge_pages(m.memptr(), m.n_elem);
  return m;
}

}  // namespace wexa

#include "foundations/memory.hpp"

#include "foundations/errors.hpp"

#include <cstddef>
#include <limits>

#if defined(__linux__)
#include <sys/mman.h>
#endif
#include <unistd.h>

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

bool exceeds_physical_memory(std::uint64_t bytes) {
  const long pages = sysconf(_SC_PHYS_PAGES);
  const long page_size = sysconf(_SC_PAGE_SIZE);
  if (pages <= 0 || page_size <= 0) return false;  // unknown: leave it to the allocator
  const std::uint64_t n_pages = static_cast<std::uint64_t>(pages);
  const std::uint64_t page_bytes = static_cast<std::uint64_t>(page_size);
  if (n_pages > std::numeric_limits<std::uint64_t>::max() / page_bytes) return false;
  return bytes > n_pages * page_bytes;
}

void require_memory_for(const char* operation, std::uint64_t n_doubles) {
  const bool beyond_address_space = n_doubles > std::numeric_limits<std::uint64_t>::max() / sizeof(double);
  if (beyond_address_space || exceeds_physical_memory(n_doubles * sizeof(double))) {
    throw SizeTooLarge(operation_message(operation, "the result needs more memory than this machine has"));
  }
}

}  // namespace wexa

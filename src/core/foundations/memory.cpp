#include "foundations/memory.hpp"

#include "foundations/errors.hpp"

#include <cstddef>
#include <cstdlib>
#include <limits>

#if defined(__linux__)
#include <sys/mman.h>
#endif
#include <unistd.h>

namespace wexa {

namespace {

constexpr std::size_t huge_page = std::size_t{1} << 21;

// Only a hint: whether the kernel takes it changes no result.
void advise_huge_pages(void* data, std::size_t bytes) {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
  madvise(data, bytes, MADV_HUGEPAGE);
#else
  (void)data;
  (void)bytes;
#endif
}

}  // namespace

void* allocate_matrix_memory(std::size_t bytes) {
  void* memory = nullptr;
  if (bytes < huge_page) {
    // Armadillo's own alignment.
    if (posix_memalign(&memory, bytes >= 1024 ? 32 : 16, bytes) != 0) return nullptr;
    return memory;
  }
  // Whole huge pages, so that the last one is not left to small pages: at
  // most 2 MB more for a block of at least 2 MB.
  if (bytes > std::numeric_limits<std::size_t>::max() - huge_page) return nullptr;
  const std::size_t whole_pages = (bytes + huge_page - 1) / huge_page * huge_page;
  // A null result makes Armadillo throw std::bad_alloc, as its own would.
  if (posix_memalign(&memory, huge_page, whole_pages) != 0) return nullptr;
  advise_huge_pages(memory, whole_pages);
  return memory;
}

void release_matrix_memory(void* memory) { std::free(memory); }

Matrix matrix_for_overwrite(arma::uword rows, arma::uword cols) { return Matrix(rows, cols, arma::fill::none); }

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

// Allocation of large results, and the one test of whether a request can be
// held by this machine at all.
#pragma once

#include "foundations/matrix.hpp"

#include <cstddef>
#include <cstdint>
#include <limits>
#include <new>
#include <type_traits>
#include <utility>
#include <vector>

namespace wexa {

// A rows x cols Matrix whose elements are left unset: the caller writes every
// one of them, so no pass clears them first. (Large ones, like every large
// matrix, are backed by huge pages where the system offers them: see
// allocate_matrix_memory.)
// Fails like any Matrix allocation (std::bad_alloc, or Armadillo's size error).
Matrix matrix_for_overwrite(arma::uword rows, arma::uword cols);

// Whether `bytes` exceed the machine's physical memory; false when the
// system does not say how much there is. Such a request could only end in
// swapping or the kernel's out-of-memory kill (the address space is handed
// out lazily and the process dies while the pages are filled), so callers
// refuse it before anything is allocated or touched.
bool exceeds_physical_memory(std::uint64_t bytes);

// Throws SizeTooLarge "<operation>: the result needs more memory than this
// machine has" when `n_doubles` doubles (the total a result needs) exceed
// the machine's physical memory.
void require_memory_for(const char* operation, std::uint64_t n_doubles);

// The allocator of OverwriteVector: memory from allocate_matrix_memory (so
// large blocks come in huge pages, a few page faults instead of hundreds),
// and elements that resize() leaves unset (default-initialised), for
// results whose every element the caller writes: no pass clears them first.
// Throws std::bad_alloc when the memory cannot be had.
template <typename T>
struct OverwriteAllocator {
  using value_type = T;

  OverwriteAllocator() noexcept = default;
  template <typename U>
  OverwriteAllocator(const OverwriteAllocator<U>&) noexcept {}

  T* allocate(std::size_t n) {
    if (n > std::numeric_limits<std::size_t>::max() / sizeof(T)) throw std::bad_alloc();
    void* memory = allocate_matrix_memory(n * sizeof(T));
    if (memory == nullptr) throw std::bad_alloc();
    return static_cast<T*>(memory);
  }
  void deallocate(T* memory, std::size_t) noexcept { release_matrix_memory(memory); }

  template <typename U>
  void construct(U* at) noexcept(std::is_nothrow_default_constructible<U>::value) {
    ::new (static_cast<void*>(at)) U;
  }
  template <typename U, typename... Args>
  void construct(U* at, Args&&... args) {
    ::new (static_cast<void*>(at)) U(std::forward<Args>(args)...);
  }

  friend bool operator==(const OverwriteAllocator&, const OverwriteAllocator&) noexcept { return true; }
  friend bool operator!=(const OverwriteAllocator&, const OverwriteAllocator&) noexcept { return false; }
};

// A vector for large results filled element by element (see
// OverwriteAllocator): resize() does not clear what is about to be written.
template <typename T>
using OverwriteVector = std::vector<T, OverwriteAllocator<T>>;

}  // namespace wexa

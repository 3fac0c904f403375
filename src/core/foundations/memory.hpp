// Allocation of large results, and the one test of whether a request can be
// held by this machine at all.
#pragma once

#include "foundations/matrix.hpp"

#include <cstdint>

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

}  // namespace wexa

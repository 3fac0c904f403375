// Core value types shared by every operation of the library.
//
// Armadillo's run-time checks stay on: its bounds errors (std::out_of_range)
// and size errors (std::logic_error) are part of the error contract, so
// ARMA_NO_DEBUG must never be defined anywhere in the build.
#pragma once

#ifdef ARMA_NO_DEBUG
#error "libwexa relies on Armadillo's run-time checks; do not define ARMA_NO_DEBUG"
#endif

#include <cstddef>

namespace wexa {
// Where every Armadillo matrix of the library gets its memory (defined in
// memory.cpp). Blocks of 2 MB and more are rounded up to whole 2 MB pages,
// aligned to them and offered to the kernel as huge pages (Linux): a fresh
// 4 MB matrix then costs two page faults on its first write instead of a
// thousand. Whether the kernel takes the hint changes no result. The memory
// is returned by free(), so a block is released alike wherever Armadillo was
// included without these two.
void* allocate_matrix_memory(std::size_t bytes);
void release_matrix_memory(void* memory);
}  // namespace wexa

#define ARMA_ALIEN_MEM_ALLOC_FUNCTION ::wexa::allocate_matrix_memory
#define ARMA_ALIEN_MEM_FREE_FUNCTION ::wexa::release_matrix_memory
#include <armadillo>

#include <cstdint>
#include <string>
#include <vector>

namespace wexa {

// Dense column-major matrix of double; element (i, j) at i + j * n_rows.
using Matrix = arma::mat;
using ColVec = arma::vec;
using RowVec = arma::rowvec;
// 0-based unsigned 64-bit indices (Armadillo's uword is 64-bit here).
using IndexVec = arma::uvec;
using StringList = std::vector<std::string>;

static_assert(sizeof(arma::uword) == 8, "libwexa needs Armadillo's 64-bit word size");

}  // namespace wexa

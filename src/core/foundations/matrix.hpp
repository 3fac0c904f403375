// Core value types shared by every operation of the library.
//
// Armadillo's run-time checks stay on: its bounds errors (std::out_of_range)
// and size errors (std::logic_error) are part of the error contract, so
// ARMA_NO_DEBUG must never be defined anywhere in the build.
#pragma once

#ifdef ARMA_NO_DEBUG
#error "libwexa relies on Armadillo's run-time checks; do not define ARMA_NO_DEBUG"
#endif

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

// Allocation of large results that are written once, in full.
#pragma once

#include "foundations/matrix.hpp"

namespace wexa {

// A rows x cols Matrix whose elements are left unset: the caller writes every
// one of them. Large ones are backed by huge pages where the system offers
// them (Linux, as numpy does for its large arrays), which cuts the page
// faults of the first write some 500-fold; nothing else depends on it.
// Fails like any Matrix allocation (std::bad_alloc, or Armadillo's size error).
Matrix matrix_for_overwrite(arma::uword rows, arma::uword cols);

}  // namespace wexa

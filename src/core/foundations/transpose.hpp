// A fast transposing copy, the one layout change between row-major buffers
// and the core's column-major matrices.
#pragma once

#include "foundations/matrix.hpp"

namespace wexa {

// The cols x rows transpose of the rows x cols column-major buffer at `data`
// (equivalently: the rows x cols Matrix of a cols x rows row-major buffer).
// Copied in small tiles, so both sides move in cache-line runs whatever the
// shape; large results ask the system for huge pages before first touch.
Matrix transposed_copy(const double* data, arma::uword rows, arma::uword cols);

// The same copy, which also sets `finite` to all_finite of the result: the
// test rides on the copy instead of a second pass over memory.
Matrix transposed_copy(const double* data, arma::uword rows, arma::uword cols, bool& finite);

}  // namespace wexa

// Copies that Armadillo would make through the null buffer of a matrix
// without entries (binding a reference to it, which is undefined behaviour).
// For matrices with entries they are Armadillo's own operations, same bits.
#pragma once

#include "foundations/matrix.hpp"

namespace wexa {

// m.t(); an empty m gives the empty n_cols x n_rows matrix.
Matrix transposed(const Matrix& m);

// m.col(i) as a vector; a matrix without rows gives the empty 0 x 1 vector.
// An index past the last column throws Armadillo's std::out_of_range
// "Mat::col(): index out of bounds" whatever the row count.
ColVec column_copy(const Matrix& m, arma::uword i);

}  // namespace wexa

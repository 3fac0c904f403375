// Reads and writes of matrices that may have no rows or no columns.
// Armadillo's views of such a matrix bind a reference through its null
// buffer (undefined behaviour); these give the value the view would give
// without taking one. For matrices with entries they are Armadillo's own
// operations, same bits.
#pragma once

#include "foundations/matrix.hpp"

namespace wexa {

// m.t(); an empty m gives the empty n_cols x n_rows matrix.
Matrix transposed(const Matrix& m);

// m.col(i) as a vector; a matrix without rows gives the empty 0 x 1 vector.
// An index past the last column throws the column bounds error
// (throw_column_out_of_bounds) whatever the row count.
ColVec column_copy(const Matrix& m, arma::uword i);

// norm(m.col(j)); 0 for a matrix without rows. Same bounds error as
// column_copy.
double column_norm(const Matrix& m, arma::uword j);

// m.col(j) = v; nothing to write in a matrix without rows. Same bounds error
// as column_copy, and Armadillo's size error when v does not fit.
void set_column(Matrix& m, arma::uword j, const ColVec& v);

// m.row(i) = v; nothing to write in a matrix without columns. An index past
// the last row throws Armadillo's row bounds error whatever the column count,
// a v that does not fit its size error.
void set_row(Matrix& m, arma::uword i, const RowVec& v);

}  // namespace wexa

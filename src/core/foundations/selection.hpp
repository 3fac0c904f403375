// Rows and entries picked by an index list: Armadillo's m.rows(indices) and
// v.elem(indices), same values, same error. Armadillo raises its bounds
// error from inside the constructor of the result and so loses the block it
// had allocated; these check the indices first.
#pragma once

#include "foundations/matrix.hpp"

namespace wexa {

// m.rows(rows). Throws the selection bounds error
// (throw_selection_out_of_bounds) for an index >= m.n_rows when m has columns (without columns Armadillo
// reads nothing and raises nothing).
Matrix select_rows(const Matrix& m, const IndexVec& rows);

// v.elem(indices). Throws the selection bounds error for an index >=
// v.n_elem.
ColVec select_entries(const ColVec& v, const IndexVec& indices);

}  // namespace wexa

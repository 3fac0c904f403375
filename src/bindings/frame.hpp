// The binding frame: argument kinds, conversions between numpy arrays and
// core values, and the dict builders of the result records. Bindings only
// convert and check; all numerics live in the core.
#pragma once

#include <nanobind/nanobind.h>
#include <nanobind/ndarray.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/vector.h>

#include "foundations/matrix.hpp"
#include "rotation/svd_rotation.hpp"

#include <utility>

namespace wexa::bindings {

namespace nb = nanobind;

// Array parameters: float64, row-major, host memory. Anything else that
// nanobind's ndarray conversion accepts (other dtypes, Fortran order, strided
// views) is first converted by nanobind into a temporary array of this kind.
using MatrixArg = nb::ndarray<const double, nb::ndim<2>, nb::c_contig, nb::device::cpu>;
using VectorArg = nb::ndarray<const double, nb::ndim<1>, nb::c_contig, nb::device::cpu>;

// Array results: fresh numpy arrays that own their buffers.
using MatrixResult = nb::ndarray<nb::numpy, double, nb::ndim<2>>;
using VectorResult = nb::ndarray<nb::numpy, double, nb::ndim<1>>;
using IndexResult = nb::ndarray<nb::numpy, std::int64_t, nb::ndim<1>>;

// r x c array -> r x c Matrix (a copy; the array is only read).
Matrix matrix_from_array(const MatrixArg& a);
// The same, also setting `finite` as all_finite of the result would, found
// during the copy; for bindings that check their arguments afterwards with
// require_finite_argument.
Matrix matrix_from_array(const MatrixArg& a, bool& finite);
// r x c array -> c x r Matrix over the array's own buffer, without a copy:
// row i of the array is column i of the view. The view is only to be read,
// and only while the array lives (the interpreter lock, held for the whole
// call, keeps the buffer unchanged). An empty array gives an empty c x r
// Matrix rather than a view of a null pointer.
Matrix transposed_view_of_array(const MatrixArg& a);
// The same c x r Matrix as a fresh copy, byte for byte: the array's rows as
// its columns, for a core function that reads them transposed and may hand
// them back as a result.
Matrix transposed_copy_of_array(const MatrixArg& a);
// length-n array -> column vector of length n (a copy).
ColVec vector_from_array(const VectorArg& a);

// r x c Matrix -> fresh row-major numpy array of shape (r, c).
MatrixResult array_from_matrix(const Matrix& m);
// Takes over a c x r column-major Matrix, whose memory is already the
// row-major layout of an r x c array, and hands it to numpy without a copy.
MatrixResult array_adopting_transposed(Matrix&& transposed);
// Column vector -> fresh numpy array of shape (n,).
VectorResult array_from_vector(const ColVec& v);
// Index vector -> fresh int64 numpy array (takes over the buffer; indices
// are far below 2^63, so the bits are the same).
IndexResult array_from_index_vector(IndexVec&& v);

// Dict builders, keys in the record's fixed order.
nb::dict rotation_result_dict(RotationResult&& r);

}  // namespace wexa::bindings

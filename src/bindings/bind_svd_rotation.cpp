#include "bindings.hpp"

#include "foundations/finiteness.hpp"
#include "frame.hpp"

#include "rotation/svd_rotation.hpp"

#include <utility>

namespace wexa::bindings {

namespace {

constexpr const char* wexa_svd_doc = R"doc(SVD rotation matching prcomp(retx=F, scale=F, center=F, tol=0).

Caller is responsible for centering upstream. Eigenvalues are stored
as sdev^2 to match Dorvale's wexa.svd.

Parameters
----------
points : ndarray (n_units × n_dims)

Returns RotationResult with column_names = ['SVD1', ..., 'SVDp'].

Sign convention: none. Signs come from LAPACK's SVD, matching Dorvale's
long-standing behavior. A deterministic sign rule may be added later.)doc";

constexpr const char* deflate_doc = R"doc(Project `data` onto the hyperplane orthogonal to a unit-norm axis:
  data - (data @ axis) @ axis.T

Caller is responsible for normalizing `axis`.

Returns a matrix of the same shape as `data`.)doc";

}  // namespace

void bind_wexa_svd(nb::module_& m) {
  m.def(
      "wexa_svd",
      [](const MatrixArg& points) {
        // Checked while it is copied: one pass over the points, not two.
        bool finite = true;
        Matrix p = matrix_from_array(points, finite);
        require_finite_argument("points", finite);
        return rotation_result_dict(wexa::wexa_svd(std::move(p)));
      },
      nb::arg("points"), wexa_svd_doc);
}

void bind_deflate(nb::module_& m) {
  m.def(
      "deflate",
      [](const MatrixArg& data, const VectorArg& axis) {
        // The row-major array is read in place as its transposed matrix, and
        // the transposed result is handed to numpy as it is: no copies.
        const Matrix lines = transposed_view_of_array(data);
        const ColVec a = vector_from_array(axis);
        return array_adopting_transposed(wexa::deflate_transposed(lines, a));
      },
      nb::arg("data"), nb::arg("axis"), deflate_doc);
}

}  // namespace wexa::bindings

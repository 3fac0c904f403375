/*
 * Offers Python the rotation that keeps the caller's axes as they are and fills up the remaining
 * ones. The arrays become Armadillo matrices, the core does the numeric work, and
 * rotation_result_dict shapes its answer for Python.
 */
#include "bindings.hpp"
#include "frame.hpp"

#include "rotation/complete_rotation.hpp"

namespace wexa::bindings {

namespace {

constexpr const char* complete_rotation_doc = R"doc(Keep named axes verbatim, fill remaining axes from an SVD of the
data deflated by all named axes in parallel:
  defA = data - data @ named_axes @ named_axes.T

Mirrors the tail of wexa.rotate.by.generalized. The deflation is *parallel*
(each projection comes off the original data), matching Dorvale's
literal expression `defA <- A - A %*% v1 %*% t(v1) - A %*% v2 %*% t(v2)`.
For mutually orthogonal axes this equals sequential deflation.
On rank-deficient data (e.g. an all-zero connection column) the
trailing axes that come from the deflated data's null space are
orthogonalised against the named axes, so the rotation is orthonormal
whenever the named axes are.

Caller is responsible for ensuring each column of `named_axes` is
unit-norm. Orthonormality between columns is NOT assumed.

Conventional labels for generalized rotation are 'GMR1', 'GMR2',
then 'SVD{k+1}'..'SVDp'.)doc";

}  // namespace

void bind_complete_rotation(nb::module_& m) {
  m.def(
      "complete_rotation",
      [](const MatrixArg& data, const MatrixArg& named_axes, const StringList& named_labels) {
        // The docstring's product data @ named_axes fixes the shapes: with p columns in data,
        // named_axes has p rows and one column per axis. For p = 5 and two named axes, the caller
        // labels the first two and the rest are SVD3, SVD4 and SVD5.
        const Matrix d = matrix_from_array(data);
        const Matrix a = matrix_from_array(named_axes);
        return rotation_result_dict(wexa::complete_rotation(d, a, named_labels));
      },
      nb::arg("data"), nb::arg("named_axes"), nb::arg("named_labels"), complete_rotation_doc);
}

}  // namespace wexa::bindings

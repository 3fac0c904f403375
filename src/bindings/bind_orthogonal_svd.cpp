/*
 * Offers Python the rotation that first makes the named axes orthonormal and then completes the
 * basis from an SVD. It converts both arrays, calls the core and packs the result.
 */
#include "bindings.hpp"
#include "frame.hpp"

#include "rotation/orthogonal_svd.hpp"

namespace wexa::bindings {

namespace {

constexpr const char* orthogonal_svd_doc = R"doc(Orthonormalize named axes via QR, fill the rest from SVD.

Mirrors Dorvale's orthogonal_svd() in wexa.rotate.by.mean.R. The named
axes in the OUTPUT are the orthonormalized Q columns, not the
original `weights` columns — use complete_rotation() to keep the
named axes verbatim.

Parameters
----------
data         : ndarray (n_units × n_dims)
weights      : ndarray (n_dims × k)   — columns are the named axes
named_labels : list[str] of length k  — labels for the named axes

Returns RotationResult with column_names = named_labels + ['SVD{k+1}'..'SVDp'].)doc";

}  // namespace

void bind_orthogonal_svd(nb::module_& m) {
  m.def(
      "orthogonal_svd",
      [](const MatrixArg& data, const MatrixArg& weights, const StringList& named_labels) {
        const Matrix d = matrix_from_array(data);
        const Matrix w = matrix_from_array(weights);
        // The named labels go to the Q columns, not to the axes passed in: for weights with
        // columns (1,0) and (1,1), the second label belongs to (0,1), up to sign.
        return rotation_result_dict(wexa::orthogonal_svd(d, w, named_labels));
      },
      nb::arg("data"), nb::arg("weights"), nb::arg("named_labels"), orthogonal_svd_doc);
}

}  // namespace wexa::bindings

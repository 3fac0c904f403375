/*
 * Turns a flat Python argument list into the nested argument structure of the GMR core and returns
 * the rotation it computes. The points are converted first, then the x axis, the optional y axis
 * and the Lasso settings are filled in, and only then does the core run. Index lists take their
 * own path, so that negative values stay detectable.
 */
#include "bindings.hpp"
#include "frame.hpp"

#include "gmr/generalized_means_rotation.hpp"

#include <cstdint>
#include <vector>

namespace wexa::bindings {

namespace {

constexpr const char* generalized_means_rotation_doc = R"doc(Generalized Means Rotation (GMR) with Lasso-based covariate adjustment.

Mirrors Dorvale's ``wexa.rotate.by.generalized()``. The x axis is the direction
in WEXA space most explained by ``x_target`` after controlling for covariates
via Lasso (coordinate-descent, k-fold CV). The y axis is either a second GMR
axis (``has_y=True``) or the leading SVD of the x-deflated space.

All index lists (``x1_cols``, ``x_subset``, ``y1_cols``) are **0-based int**.
Pass an empty list ``[]`` for ``x_subset`` to use all rows.
Pass empty arrays/lists for all ``y_*`` arguments when ``has_y=False``.

Parameters
----------
V            : ndarray (n_units × n_dims)   WEXA point matrix
x_model      : ndarray (n_units × p)        model matrix for x axis
x_target     : ndarray (n_units,)            target variable
x1_cols      : list[int]  0-based target column indices in x_model
x_categorical: bool
x_n_groups   : int   number of groups (only used when x_categorical=True)
x_subset     : list[int]  0-based row indices; [] = use all rows
has_y        : bool  True → compute second GMR axis; False → SVD fallback
y_model      : ndarray (n_units × p)  (ignored when has_y=False)
y_target     : ndarray (n_units,)     (ignored when has_y=False)
y1_cols      : list[int]              (ignored when has_y=False)
y_categorical: bool                   (ignored when has_y=False)
y_n_groups   : int                    (ignored when has_y=False)
n_lambda     : int    lambda path length (default 50)
k_folds      : int    CV folds for lambda selection (default 5)
lasso_eps    : float  lambda_min = lasso_eps * lambda_max (default 0.01)

Returns RotationResult with column_names = ['GMR1', 'GMR2'|'SVD2',
'SVD3', ..., 'SVDp'].)doc";

// Python ints are signed 32-bit; widening with sign extension makes a
// negative index far out of range, so it fails the bounds check where used.
IndexVec index_vector(const std::vector<std::int32_t>& values) {
  // An empty list gives an empty vector, which for x_subset is the documented way to ask for all
  // rows.
  IndexVec out(values.size());
  for (std::size_t i = 0; i < values.size(); ++i) {
    // With a 64-bit uword, -1 becomes 18446744073709551615, beyond the end of any matrix. Passing
    // through an unsigned 32-bit type would give 4294967295 instead.
    out(i) = static_cast<arma::uword>(static_cast<std::int64_t>(values[i]));
  }
  return out;
}

}  // namespace

void bind_generalized_means_rotation(nb::module_& m) {
  // The y arguments have no defaults, and nanobind converts them before the lambda body runs. A
  // caller with has_y=False must therefore still pass values that convert, such as empty arrays
  // and lists.
  m.def(
      "generalized_means_rotation",
      [](const MatrixArg& v, const MatrixArg& x_model, const VectorArg& x_target,
         const std::vector<std::int32_t>& x1_cols, bool x_categorical, std::int32_t x_n_groups,
         const std::vector<std::int32_t>& x_subset, bool has_y, const MatrixArg& y_model, const VectorArg& y_target,
         const std::vector<std::int32_t>& y1_cols, bool y_categorical, std::int32_t y_n_groups,
         std::int32_t n_lambda, std::int32_t k_folds, double lasso_eps) {
        const Matrix points = matrix_from_array(v);
        GmrArgs args;
        // The braces fill the members by position, so this order must follow the structure's
        // declaration. The target columns and the row subset have the same type: swapping them
        // would still compile and would select the wrong data.
        args.x = {matrix_from_array(x_model), vector_from_array(x_target), index_vector(x1_cols), x_categorical,
                  x_n_groups, index_vector(x_subset)};
        // The y arrays are ignored without a second axis, so they are not copied.
        if (has_y) {
          // Python has no subset argument for the y axis, so its row subset is always left empty,
          // whatever x_subset holds.
          args.y = GmrAxisArgs{matrix_from_array(y_model), vector_from_array(y_target), index_vector(y1_cols),
                               y_categorical, y_n_groups, IndexVec()};
        }
        // The path length and the fold count are both 32-bit integers, so only their position
        // tells them apart. With lasso_eps = 0.01, a lambda_max of 2 gives a lambda_min of 0.02.
        args.lasso = {n_lambda, k_folds, lasso_eps};
        return rotation_result_dict(wexa::generalized_means_rotation(points, args));
      },
      nb::arg("V"), nb::arg("x_model"), nb::arg("x_target"), nb::arg("x1_cols"), nb::arg("x_categorical"),
      nb::arg("x_n_groups"), nb::arg("x_subset"), nb::arg("has_y"), nb::arg("y_model"), nb::arg("y_target"),
      nb::arg("y1_cols"), nb::arg("y_categorical"), nb::arg("y_n_groups"), nb::arg("n_lambda") = 50,
      nb::arg("k_folds") = 5, nb::arg("lasso_eps") = 0.01, generalized_means_rotation_doc);
}

}  // namespace wexa::bindings

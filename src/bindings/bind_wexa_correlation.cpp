/*
 * Registers wexa_correlation with Python: both numpy arrays are copied into column-major matrices,
 * the core computes on those copies, and its result returns as a fresh row-major array that owns
 * its buffer.
 */
#include "bindings.hpp"
#include "frame.hpp"

#include "fit/correlation.hpp"

namespace wexa::bindings {

namespace {

constexpr const char* wexa_correlation_doc = R"doc(Pearson correlation + CI between unit points and centroids.
Returns (n_dims × 3) array: columns are [r, ci_lower, ci_upper].)doc";

}  // namespace

void bind_wexa_correlation(nb::module_& m) {
  m.def(
      "wexa_correlation",
      [](const MatrixArg& points, const MatrixArg& centroids, double conf_level) {
        // An array with zero rows or columns gives an empty matrix of that shape.
        const Matrix p = matrix_from_array(points);
        const Matrix c = matrix_from_array(centroids);
        return array_from_matrix(wexa::wexa_correlation(p, c, conf_level));
      },
      nb::arg("points"), nb::arg("centroids"), nb::arg("conf_level") = 0.95, wexa_correlation_doc);
}

}  // namespace wexa::bindings

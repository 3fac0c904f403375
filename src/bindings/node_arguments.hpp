// Node-layout arguments as the bindings hand them to the core.
#pragma once

#include "frame.hpp"

#include "foundations/validation.hpp"
#include "nodes/line_weights.hpp"

#include <utility>

namespace wexa::bindings {

// The row-major array read in place: one unit per row, as numpy holds it.
// The view is only read, and only while the array lives (the interpreter
// lock, held for the whole call, keeps the buffer unchanged).
inline LineWeights line_weights_view(const MatrixArg& a) {
  return LineWeights(a.data(), a.shape(0), a.shape(1), /*units_contiguous=*/true);
}

// Calls `fit` and reports a non-finite input found by the core under its
// Python argument name (names[0] for the line weights, names[1] for the
// other matrix), with the binding message.
template <typename Fit>
auto with_argument_names(const char* line_weights_name, const char* other_name, Fit fit) {
  try {
    return fit();
  } catch (const NonFiniteNodeInput& e) {
    require_finite_argument(e.input == 0 ? line_weights_name : other_name, false);
    throw;
  }
}

}  // namespace wexa::bindings

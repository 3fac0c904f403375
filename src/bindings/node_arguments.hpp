// Node-layout arguments as the bindings hand them to the core.
#pragma once

#include "frame.hpp"

#include "accumulation/connection_keys.hpp"
#include "foundations/finiteness.hpp"
#include "nodes/line_weights.hpp"
#include "nodes/node_weights.hpp"

#include <cstdint>
#include <stdexcept>
#include <utility>
#include <vector>

namespace wexa::bindings {

// Index lists as nanobind converts Python sequences of ints.
using IntList = std::vector<std::int32_t>;

// The key of two index lists (from, to), values copied unchanged.
// Throws std::invalid_argument "from and to must have the same length", then,
// at the first position holding a negative entry in either list, "key indices
// must be >= 0".
inline ConnectionKey make_connection_key(const IntList& from, const IntList& to) {
  if (from.size() != to.size()) throw std::invalid_argument("from and to must have the same length");
  ConnectionKey key{IndexVec(from.size()), IndexVec(to.size())};
  for (std::size_t k = 0; k < from.size(); ++k) {
    if (from[k] < 0 || to[k] < 0) throw std::invalid_argument("key indices must be >= 0");
    key.from(k) = static_cast<arma::uword>(from[k]);
    key.to(k) = static_cast<arma::uword>(to[k]);
  }
  return key;
}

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

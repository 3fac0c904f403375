/*
 * Computes how strongly each unit's connections touch each code, for any column layout the key
 * describes. The line weights are read in place and the result goes back as a new array.
 */
#include "bindings.hpp"
#include "frame.hpp"
#include "node_arguments.hpp"

#include "nodes/node_weights.hpp"

namespace wexa::bindings {

namespace {

constexpr const char* node_weights_by_key_doc =
    R"doc(Layout-agnostic node weights: each column counts toward each code it connects
(from_[k], to[k]); a self-connection (from_ == to) self_weight times; rows L1-normalised.)doc";

}  // namespace

void bind_node_weights_by_key(nb::module_& m) {
  m.def(
      "node_weights_by_key",
      [](const MatrixArg& line_weights, const IntList& from_, const IntList& to, std::int32_t n_codes,
         double self_weight) {
        // For a unit with weight 3 on (0,0) and 1 on (0,1), self_weight 2 gives 2*3 + 1 = 7 and 1,
        // normalised to 7/8 and 1/8; self_weight 1 gives 4/5 and 1/5.
        const ConnectionKey key = make_connection_key(from_, to);
        // No finite check: non-finite line weights reach the result.
        return array_from_matrix(wexa::node_weights_by_key(line_weights_view(line_weights), key, n_codes, self_weight));
      },
      nb::arg("line_weights"), nb::arg("from_"), nb::arg("to"), nb::arg("n_codes"), nb::arg("self_weight") = 2.0,
      node_weights_by_key_doc);
}

}  // namespace wexa::bindings

/*
 * Connects Python to the least-squares fits that place the nodes, and to the centroids that follow
 * from given nodes. The fits read the line weights through a view and own a transposed copy of the
 * points, which they consume and return as part of the result. The finished matrices are then
 * handed to numpy without another copy. Errors are raised under the argument names of the Python
 * signature, and the order of the checks decides which error a caller sees first.
 */
#include "bindings.hpp"
#include "frame.hpp"
#include "node_arguments.hpp"

#include "foundations/finiteness.hpp"
#include "nodes/directed_node_positions.hpp"
#include "nodes/key_node_positions.hpp"
#include "nodes/node_positions.hpp"
#include "nodes/node_weights.hpp"

#include <stdexcept>
#include <utility>

namespace wexa::bindings {

namespace {

constexpr const char* node_positions_doc = "Multiobjective least-squares node positions for undirected WEXA.";

constexpr const char* directed_node_positions_doc = R"doc(Least-squares node positions for directed (ordered) WEXA.

self_weight: weight of a self-connection (ground i -> response i) in its
code's node weight -- 2 (default) = the node's row + column sum; 1 = once.)doc";

constexpr const char* directed_node_positions_combine_pairs_doc =
    "Directed node positions with paired ground+response rows combined before solving.";

constexpr const char* node_positions_by_key_doc =
    R"doc(Layout-agnostic least-squares node positions with node_weights_by_key: matches
node_positions (undirected key) and directed_node_positions (ordered key).)doc";

constexpr const char* node_centroids_by_key_doc = "node_weights_by_key(...) @ nodes.";

// Each result's memory is already its row-major array: taken over, not copied.
nb::dict node_positions_dict(TransposedNodePositions&& r) {
  // A column-major d x n matrix has the same memory layout as a row-major n x d array, so only the
  // shape is read the other way round. The matrices in r are moved from and must not be used after
  // this.
  nb::dict d;
  d["nodes"] = array_adopting_transposed(std::move(r.nodes));
  d["centroids"] = array_adopting_transposed(std::move(r.centroids));
  d["weights"] = array_adopting_transposed(std::move(r.weights));
  d["points"] = array_adopting_transposed(std::move(r.points));
  return d;
}

// The two directed functions differ only in whether rows are paired.
void bind_directed(nb::module_& m, const char* name, bool combine_pairs, const char* doc) {
  // combine_pairs is captured by value because the lambda lives on in the module after
  // bind_directed has returned; a reference would dangle.
  m.def(
      name,
      [combine_pairs](const MatrixArg& line_weights, const MatrixArg& points, std::int32_t num_dims,
                      double self_weight) {
        // This reads the caller's buffer in place, so line_weights must stay alive and unchanged
        // until the fit is done.
        const LineWeights lw = line_weights_view(line_weights);
        Matrix points_t = transposed_copy_of_array(points);
        // The names must match the nb::arg names below, as the caller knows the arrays by them;
        // node_positions passes adj_mats and t instead.
        return node_positions_dict(with_argument_names("line_weights", "points", [&] {
          // The lambda captures points_t by reference and moves it into the core, so it may run
          // only once and points_t is spent afterwards.
          return wexa::transposed_directed_node_positions(lw, std::move(points_t), num_dims, combine_pairs,
                                                          self_weight);
        }));
      },
      nb::arg("line_weights"), nb::arg("points"), nb::arg("num_dims"), nb::arg("self_weight") = 2.0, doc);
}

}  // namespace

void bind_node_positions(nb::module_& m) {
  m.def(
      "node_positions",
      [](const MatrixArg& adj_mats, const MatrixArg& t, std::int32_t num_dims) {
        const LineWeights lw = line_weights_view(adj_mats);
        // The fit reads the points transposed, and this copy (never the view
        // of the caller's buffer) becomes the result's points.
        Matrix points_t = transposed_copy_of_array(t);
        // The result adopts the memory of points_t, so moving a view here would tie the returned
        // points to the caller's own array.
        return node_positions_dict(with_argument_names("adj_mats", "t", [&] {
          return wexa::transposed_node_positions(lw, std::move(points_t), num_dims);
        }));
      },
      nb::arg("adj_mats"), nb::arg("t"), nb::arg("num_dims"), node_positions_doc);
}

void bind_directed_node_positions(nb::module_& m) {
  bind_directed(m, "directed_node_positions", false, directed_node_positions_doc);
}

void bind_directed_node_positions_combine_pairs(nb::module_& m) {
  bind_directed(m, "directed_node_positions_combine_pairs", true, directed_node_positions_combine_pairs_doc);
}

void bind_node_positions_by_key(nb::module_& m) {
  m.def(
      "node_positions_by_key",
      [](const MatrixArg& line_weights, const MatrixArg& points, std::int32_t num_dims, const IntList& from_,
         const IntList& to, std::int32_t n_codes, double self_weight) {
        const LineWeights lw = line_weights_view(line_weights);
        Matrix points_t = transposed_copy_of_array(points);
        // The arguments' finite tests come before the key's checks; the
        // key is cheap to make, so its errors wait for the whole test.
        ConnectionKey key;
        // Only std::invalid_argument is caught, so other exceptions from making the key pass
        // straight through.
        try {
          key = make_connection_key(from_, to);
        } catch (const std::invalid_argument&) {
          // If the key is malformed and points holds a NaN, the caller hears about points; if
          // line_weights holds one too, line_weights is named first. With finite arrays, the bare
          // throw passes on the key's own error unchanged.
          require_finite_argument("line_weights", all_finite(lw));
          require_finite_argument("points", all_finite(points_t));
          throw;
        }
        // With a good key, control arrives here without any finite test having been made in this
        // function.
        return node_positions_dict(with_argument_names("line_weights", "points", [&] {
          return wexa::transposed_node_positions_by_key(lw, std::move(points_t), num_dims, key, n_codes, self_weight);
        }));
      },
      nb::arg("line_weights"), nb::arg("points"), nb::arg("num_dims"), nb::arg("from_"), nb::arg("to"),
      nb::arg("n_codes"), nb::arg("self_weight") = 2.0, node_positions_by_key_doc);
}

void bind_node_centroids_by_key(nb::module_& m) {
  m.def(
      "node_centroids_by_key",
      [](const MatrixArg& line_weights, const MatrixArg& nodes, const IntList& from_, const IntList& to,
         double self_weight) {
        // The key comes first, so a malformed one is reported before the nodes are copied.
        const ConnectionKey key = make_connection_key(from_, to);
        const Matrix n = matrix_from_array(nodes);
        const LineWeights lw = line_weights_view(line_weights);
        // The product needs one row of nodes per code: for 4 units, 3 codes and 2 dimensions, the
        // 4 x 3 weights times the 3 x 2 nodes give 4 x 2 centroids.
        return array_from_matrix(wexa::node_centroids_by_key(lw, n, key, self_weight));
      },
      nb::arg("line_weights"), nb::arg("nodes"), nb::arg("from_"), nb::arg("to"), nb::arg("self_weight") = 2.0,
      node_centroids_by_key_doc);
}

}  // namespace wexa::bindings

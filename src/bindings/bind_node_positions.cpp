#include "bindings.hpp"
#include "frame.hpp"

#include "foundations/validation.hpp"
#include "nodes/directed_node_positions.hpp"
#include "nodes/key_node_positions.hpp"
#include "nodes/node_positions.hpp"
#include "nodes/node_weights.hpp"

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

nb::dict node_positions_dict(NodePositions&& r) {
  nb::dict d;
  d["nodes"] = array_from_matrix(r.nodes);
  d["centroids"] = array_from_matrix(r.centroids);
  d["weights"] = array_from_matrix(r.weights);
  d["points"] = array_from_matrix(r.points);
  return d;
}

// Line weights and points under their Python names, checked for non-finite
// values in this order after both are converted. The line weights are read
// in place, one unit per column (the row-major buffer's own layout); the
// points are copied, as the result returns them. The fits are then called
// without their own finite test, which could not fail.
struct FitArguments {
  Matrix unit_line_weights;
  Matrix points;
};

FitArguments checked_fit_arguments(const MatrixArg& line_weights, const char* line_weights_name,
                                   const MatrixArg& points, const char* points_name) {
  bool points_finite = false;
  FitArguments args{transposed_view_of_array(line_weights), Matrix()};
  const bool line_weights_finite = all_finite(args.unit_line_weights);
  args.points = matrix_from_array(points, points_finite);
  require_finite_argument(line_weights_name, line_weights_finite);
  require_finite_argument(points_name, points_finite);
  return args;
}

// The two directed functions differ only in whether rows are paired.
void bind_directed(nb::module_& m, const char* name, bool combine_pairs, const char* doc) {
  m.def(
      name,
      [combine_pairs](const MatrixArg& line_weights, const MatrixArg& points, std::int32_t num_dims,
                      double self_weight) {
        FitArguments args = checked_fit_arguments(line_weights, "line_weights", points, "points");
        NodePositions r = wexa::directed_node_positions_of_finite_unit_columns(
            args.unit_line_weights, std::move(args.points), num_dims, combine_pairs, self_weight);
        return node_positions_dict(std::move(r));
      },
      nb::arg("line_weights"), nb::arg("points"), nb::arg("num_dims"), nb::arg("self_weight") = 2.0, doc);
}

}  // namespace

void bind_node_positions(nb::module_& m) {
  m.def(
      "node_positions",
      [](const MatrixArg& adj_mats, const MatrixArg& t, std::int32_t num_dims) {
        FitArguments args = checked_fit_arguments(adj_mats, "adj_mats", t, "t");
        return node_positions_dict(
            wexa::node_positions_of_finite_unit_columns(args.unit_line_weights, std::move(args.points), num_dims));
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
        FitArguments args = checked_fit_arguments(line_weights, "line_weights", points, "points");
        const ConnectionKey key = make_connection_key(from_, to);
        NodePositions r = wexa::node_positions_by_key_of_finite_unit_columns(
            args.unit_line_weights, std::move(args.points), num_dims, key, n_codes, self_weight);
        return node_positions_dict(std::move(r));
      },
      nb::arg("line_weights"), nb::arg("points"), nb::arg("num_dims"), nb::arg("from_"), nb::arg("to"),
      nb::arg("n_codes"), nb::arg("self_weight") = 2.0, node_positions_by_key_doc);
}

void bind_node_centroids_by_key(nb::module_& m) {
  m.def(
      "node_centroids_by_key",
      [](const MatrixArg& line_weights, const MatrixArg& nodes, const IntList& from_, const IntList& to,
         double self_weight) {
        const ConnectionKey key = make_connection_key(from_, to);
        const Matrix n = matrix_from_array(nodes);
        const Matrix lw = matrix_from_array(line_weights);
        return array_from_matrix(wexa::node_centroids_by_key(lw, n, key, self_weight));
      },
      nb::arg("line_weights"), nb::arg("nodes"), nb::arg("from_"), nb::arg("to"), nb::arg("self_weight") = 2.0,
      node_centroids_by_key_doc);
}

}  // namespace wexa::bindings

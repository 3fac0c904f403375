// Node positions and centroids for any column layout described by a
// connection key, and the centroids of the two standard layouts.
#pragma once

#include "foundations/matrix.hpp"
#include "nodes/node_positions.hpp"
#include "nodes/node_weights.hpp"

#include <cstdint>

namespace wexa {

// fit_transposed_node_positions on node_weights_by_key(line_weights, key,
// n_codes, self_weight), with points_t (n_dims x n_units) the transposed
// points and every result transposed likewise. Checks, in order, each
// std::invalid_argument: "node_positions_by_key: input matrices must not
// contain NaN or Inf" (line_weights, in either layout, then points_t;
// NonFiniteNodeInput); "node_positions_by_key: num_dims must be >= 0"; the
// checks of node_weights_by_key. With the ordered key this is
// directed_node_positions; with the undirected key it is node_positions as
// long as every unit's absolute line-weight sum reaches 0.0001.
TransposedNodePositions transposed_node_positions_by_key(const LineWeights& line_weights, Matrix points_t,
                                                         std::int32_t num_dims, const ConnectionKey& key,
                                                         std::int32_t n_codes, double self_weight);

// node_weights_by_key(line_weights, key, nodes.n_rows, self_weight) x nodes:
// n_units x n_dims. Throws std::invalid_argument "node_centroids_by_key: input
// matrices must not contain NaN or Inf", then the checks of
// node_weights_by_key (a node matrix without rows fails its index check).
Matrix node_centroids_by_key(const LineWeights& line_weights, const Matrix& nodes, const ConnectionKey& key,
                             double self_weight);

// Node weights of the ordered (directed) or undirected layout x nodes, for
// n = nodes.n_rows codes. self_weight is used only when directed. Checks, in
// order, each std::invalid_argument: "node_centroids: undirected networks
// need at least 2 codes" (undirected, n < 2); "node_centroids: line_weights
// has <m> columns; <n> nodes need <n²> (n_codes², directed)" or "... need
// <choose(n, 2)> (choose(n_codes, 2), undirected)"; "node_centroids: input
// matrices must not contain NaN or Inf"; then, when directed,
// "directed_node_weights: self_weight must be finite and >= 0".
Matrix node_centroids(const LineWeights& line_weights, const Matrix& nodes, bool directed, double self_weight);

}  // namespace wexa

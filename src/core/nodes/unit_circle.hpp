// The display move of fitted nodes onto a circle in the plane of two
// dimensions, with the centroids recomputed for the moved nodes.
#pragma once

#include "foundations/matrix.hpp"
#include "nodes/node_weights.hpp"

#include <string>

namespace wexa {

// equal: the nodes are spaced evenly around the circle, in their order around
// the origin, the longest one fixed. radial: each node moves out along its
// own ray.
enum class UnitCircleMode { equal, radial };

struct MovedNodes {
  Matrix nodes;      // n_codes x n_dims
  Matrix centroids;  // n_units x n_dims
};

// "equal" or "radial", exactly; anything else throws std::invalid_argument
// unit_circle_mode: mode must be "equal" or "radial", got "<mode>".
UnitCircleMode unit_circle_mode(const std::string& mode);

// A copy of nodes (n_codes x n_dims) whose rows of non-zero length in the
// plane of columns dim_x and dim_y lie on the circle whose radius is the
// longest such length. Other columns and zero-length rows are unchanged.
// Checks, in order, each std::invalid_argument: "unit_circle_nodes: dimension
// index out of range (nodes have <n_dims> columns)"; "unit_circle_nodes: the
// two dimensions must differ"; "unit_circle_nodes: nodes must not contain NaN
// or Inf".
Matrix unit_circle_nodes(const Matrix& nodes, arma::uword dim_x, arma::uword dim_y, UnitCircleMode mode);

// unit_circle_nodes, then node_centroids(line_weights, moved nodes, directed,
// self_weight) with its checks.
MovedNodes move_nodes_to_unit_circle(const LineWeights& line_weights, const Matrix& nodes, arma::uword dim_x,
                                     arma::uword dim_y, UnitCircleMode mode, bool directed, double self_weight);

// unit_circle_nodes, then node_centroids_by_key(line_weights, moved nodes,
// key, self_weight) with its checks.
MovedNodes move_nodes_to_unit_circle_by_key(const LineWeights& line_weights, const Matrix& nodes, arma::uword dim_x,
                                            arma::uword dim_y, UnitCircleMode mode, const ConnectionKey& key,
                                            double self_weight);

}  // namespace wexa

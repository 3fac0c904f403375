// Node positions of directed (ordered) models, optionally fitted on
// consecutive pairs of rows (ground row, response row) summed into one.
#pragma once

#include "foundations/matrix.hpp"
#include "nodes/node_positions.hpp"

#include <cstdint>

namespace wexa {

// line_weights: n_units x n_codes² in the ordered layout (column j*n + i is
// ground i -> response j); points: n_units x n_dims.
//
// Without combine_pairs: fit_node_positions on the directed node weights.
// With combine_pairs: rows 2k and 2k+1 of the node weights and of the points
// are summed into one row each and the fit runs on those n_units/2 sums,
// while centroids and weights keep one row per unit. An odd row count, or
// fewer point rows than line-weight rows, ends in Armadillo's row bound error
// (throw_row_out_of_bounds, std::out_of_range); points must then have exactly
// num_dims columns, or the "copy into submatrix" size error
// (throw_incompatible_dimensions, std::logic_error) is thrown at the first
// pair.
//
// line_weights may be in either layout. Checks before that, in order, each
// std::invalid_argument: "directed_node_positions: input matrices must not
// contain NaN or Inf" (NonFiniteNodeInput);
// "directed_node_positions: num_dims must be >= 0"; then the checks of
// directed_node_weights (self_weight, column count). A singular system takes
// the fallback of solve_node_dimensions.
NodePositions directed_node_positions(const LineWeights& line_weights, Matrix points, std::int32_t num_dims,
                                      bool combine_pairs, double self_weight);

// directed_node_positions on the transpose points_t (n_dims x n_units) of the
// points, its results transposed likewise. Same checks and errors, in the
// same order.
TransposedNodePositions transposed_directed_node_positions(const LineWeights& line_weights, Matrix points_t,
                                                           std::int32_t num_dims, bool combine_pairs,
                                                           double self_weight);

}  // namespace wexa

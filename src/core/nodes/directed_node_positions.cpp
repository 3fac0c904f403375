#include "nodes/directed_node_positions.hpp"

#include "foundations/empty_shapes.hpp"
#include "foundations/errors.hpp"
#include "nodes/node_weights.hpp"

#include <stdexcept>
#include <string>
#include <utility>

namespace wexa {

TransposedNodePositions transposed_directed_node_positions(const LineWeights& line_weights, Matrix points_t,
                                                           std::int32_t num_dims, bool combine_pairs,
                                                           double self_weight) {
  const char* operation = "directed_node_positions";
  Matrix weights_t = finite_node_weights(operation, line_weights, points_t, [&](bool* finite) {
    dimension_count(operation, num_dims);
    return directed_node_weights(line_weights, self_weight, finite, UnitLayout::in_columns);
  });
  const arma::uword dims = static_cast<arma::uword>(num_dims);
  if (!combine_pairs) return fit_transposed_node_positions(std::move(weights_t), std::move(points_t), num_dims);

  const arma::uword n_rows = line_weights.n_units;
  // A pair's summed points fill a row of num_dims entries, so points of
  // another width fail at the first pair with Armadillo's size error; that
  // error is raised here without first forming a pairs x num_dims matrix
  // that a stray num_dims could make enormous.
  const bool points_fit = points_t.n_rows == dims;
  Matrix summed_weights_t(weights_t.n_rows, n_rows / 2, arma::fill::zeros);
  Matrix summed_points_t(dims, points_fit ? n_rows / 2 : 0, arma::fill::zeros);
  // Pair by pair, weights before points; the second row of a pair is
  // checked first, as the library's row access would, so an odd row count
  // fails at its last row with the library's row bound error.
  for (arma::uword m = 0; m < n_rows; m += 2) {
    if (m + 1 >= n_rows) throw_row_out_of_bounds();
    // Columns without entries are skipped: Armadillo's column assignment
    // would bind a reference through the null buffer of an empty matrix.
    if (weights_t.n_rows > 0) summed_weights_t.col(m / 2) = weights_t.col(m) + weights_t.col(m + 1);
    if (m + 1 >= points_t.n_cols) throw_row_out_of_bounds();
    if (!points_fit) {
      throw_incompatible_dimensions("copy into submatrix", 1, dims, 1, points_t.n_rows);
    }
    if (dims > 0) summed_points_t.col(m / 2) = points_t.col(m) + points_t.col(m + 1);
  }
  Matrix nodes_t = solve_transposed_node_dimensions(summed_weights_t, summed_points_t, dims);
  return transposed_node_positions_record(std::move(nodes_t), std::move(weights_t), std::move(points_t));
}

NodePositions directed_node_positions(const LineWeights& line_weights, Matrix points, std::int32_t num_dims,
                                      bool combine_pairs, double self_weight) {
  TransposedNodePositions r =
      transposed_directed_node_positions(line_weights, transposed(points), num_dims, combine_pairs, self_weight);
  // The empty-safe transpose: these may have no rows or no columns.
  return NodePositions{transposed(r.nodes), transposed(r.centroids), transposed(r.weights), transposed(r.points)};
}

}  // namespace wexa

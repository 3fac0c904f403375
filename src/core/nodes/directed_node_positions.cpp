#include "nodes/directed_node_positions.hpp"

#include "foundations/errors.hpp"
#include "nodes/node_weights.hpp"

#include <stdexcept>
#include <string>
#include <utility>

namespace wexa {

NodePositions directed_node_positions(const LineWeights& line_weights, Matrix points, std::int32_t num_dims,
                                      bool combine_pairs, double self_weight) {
  const char* operation = "directed_node_positions";
  Matrix weights = finite_node_weights(operation, line_weights, points, [&](bool* finite) {
    dimension_count(operation, num_dims);
    return directed_node_weights(line_weights, self_weight, finite);
  });
  const arma::uword dims = static_cast<arma::uword>(num_dims);
  if (!combine_pairs) return fit_node_positions(std::move(weights), std::move(points), num_dims);

  const arma::uword n_rows = line_weights.n_units;
  // A pair's summed points fill a row of num_dims entries, so points of
  // another width fail at the first pair with Armadillo's size error; that
  // error is raised here without first forming a pairs x num_dims matrix
  // that a stray num_dims could make enormous.
  const bool points_fit = points.n_cols == dims;
  Matrix summed_weights(n_rows / 2, weights.n_cols, arma::fill::zeros);
  Matrix summed_points(points_fit ? n_rows / 2 : 0, dims, arma::fill::zeros);
  // Pair by pair, weights before points; the second row of a pair is fetched
  // (and bounds-checked) first, so an odd row count fails at its last row.
  for (arma::uword m = 0; m < n_rows; m += 2) {
    const auto next_weights = weights.row(m + 1);
    // Rows without entries are skipped: Armadillo's row assignment would bind
    // a reference through the null buffer of a matrix without columns.
    if (weights.n_cols > 0) summed_weights.row(m / 2) = weights.row(m) + next_weights;
    const auto next_points = points.row(m + 1);
    const auto this_points = points.row(m);
    if (!points_fit) {
      throw_incompatible_dimensions("copy into submatrix", 1, dims, 1, points.n_cols);
    }
    if (dims > 0) summed_points.row(m / 2) = this_points + next_points;
  }
  const Matrix transposed_nodes = solve_node_dimensions(summed_weights, summed_points, dims);
  return node_positions_record(std::move(weights), transposed_nodes, std::move(points));
}

}  // namespace wexa

/*
 * Turns line weights into node weights per unit, then either fits node positions to given points
 * or multiplies the weights by given nodes to get centroids. The weights are built inside
 * finite_node_weights, so NaN or Inf is reported ahead of errors raised while weighing. The fit
 * works on transposes, with one unit per column.
 */
#include "nodes/key_node_positions.hpp"

#include "foundations/blas_threads.hpp"
#include "foundations/counts.hpp"
#include "foundations/errors.hpp"

#include <stdexcept>
#include <string>
#include <utility>

namespace wexa {

TransposedNodePositions transposed_node_positions_by_key(const LineWeights& line_weights, Matrix points_t,
                                                         std::int32_t num_dims, const ConnectionKey& key,
                                                         std::int32_t n_codes, double self_weight) {
  const char* operation = "node_positions_by_key";
  Matrix weights_t = finite_node_weights(operation, line_weights, points_t, [&](bool* finite) {
    // Called only for its throw, so a negative num_dims is reported before any key error.
    dimension_count(operation, num_dims);
    return node_weights_by_key(line_weights, key, n_codes, self_weight, finite, UnitLayout::in_columns);
  });
  return fit_transposed_node_positions(std::move(weights_t), std::move(points_t), num_dims);
}

Matrix node_centroids_by_key(const LineWeights& line_weights, const Matrix& nodes, const ConnectionKey& key,
                             double self_weight) {
  const SerialBlas serial_blas;  // BLAS on this thread: see blas_threads.hpp
  // Taking the code count from nodes makes the inner sizes of the product below agree.
  const auto n_codes = static_cast<std::int64_t>(nodes.n_rows);
  return finite_node_weights("node_centroids_by_key", line_weights, nodes, [&](bool* finite) {
           return node_weights_by_key(line_weights, key, n_codes, self_weight, finite);
         }) *
         nodes;
}

Matrix node_centroids(const LineWeights& line_weights, const Matrix& nodes, bool directed, double self_weight) {
  const SerialBlas serial_blas;  // BLAS on this thread: see blas_threads.hpp
  const char* operation = "node_centroids";
  const arma::uword n = nodes.n_rows;
  // A single node would need choose(1, 2) = 0 columns and pass the count check below, yet zero
  // columns yield zero codes, which cannot multiply a one-row matrix.
  if (!directed && n < 2) {
    throw std::invalid_argument(operation_message(operation, "undirected networks need at least 2 codes"));
  }
  const std::uint64_t required = directed ? checked_product(operation, n, n)
                                          : static_cast<std::uint64_t>(choose_two(static_cast<std::int64_t>(n)));
  // The weighing infers its code count from the columns alone: 6 undirected columns give 4 codes,
  // so 3 nodes would otherwise end in a size error from the product.
  if (line_weights.n_lines != required) {
    const char* tail = directed ? " (n_codes\xC2\xB2, directed)" : " (choose(n_codes, 2), undirected)";
    throw std::invalid_argument(operation_message(
        operation, "line_weights has " + std::to_string(line_weights.n_lines) + " columns; " + std::to_string(n) +
                       " nodes need " + std::to_string(required) + tail));
  }
  return finite_node_weights(operation, line_weights, nodes, [&](bool* finite) {
           return directed ? directed_node_weights(line_weights, self_weight, finite)
                           : undirected_node_weights(line_weights, finite);
         }) *
         nodes;
}

}  // namespace wexa

// Least-squares node positions: codes placed in the rotated space so that
// each unit's centroid (node weights x nodes) comes as close as possible to
// its point, one dimension at a time, through the normal equations.
#pragma once

#include "foundations/matrix.hpp"
#include "nodes/line_weights.hpp"

#include <cstdint>
#include <exception>

namespace wexa {

// The result of every node fit.
struct NodePositions {
  Matrix nodes;      // n_codes x num_dims: row c is the position of code c
  Matrix centroids;  // n_units x num_dims: weights x nodes
  Matrix weights;    // n_units x n_codes: the node weights the fit used
  Matrix points;     // n_units x n_dims: the points, all columns
};

// The same results with every matrix held as its transpose, so that each
// one's memory is the row-major layout (one code or unit per row) of the
// result above: a row-major consumer takes them over without a copy.
struct TransposedNodePositions {
  Matrix nodes;      // num_dims x n_codes
  Matrix centroids;  // num_dims x n_units: nodes x weights
  Matrix weights;    // n_codes x n_units
  Matrix points;     // n_dims x n_units
};

// num_dims as a count; throws std::invalid_argument "<operation>: num_dims
// must be >= 0" when it is negative.
arma::uword dimension_count(const char* operation, std::int32_t num_dims);

// The transposed nodes P (num_dims x n_codes): row i solves
// (W^T W) x = W^T points.col(i) with Armadillo's solve and its fast option.
// All right-hand sides come from one product W^T points and are solved
// together, which agrees with one product and solve per dimension up to
// rounding. A singular W^T W leaves that for one solve per dimension, in
// order, each of which falls back to the minimum-norm least-squares
// solution (DGELSD) and writes Armadillo's warning "solve(): system is
// singular; attempting approx solution" to standard error, once per
// dimension. Errors come from the library, at the first dimension that meets
// them: the column bound error (throw_column_out_of_bounds, std::out_of_range)
// when points has fewer than num_dims columns, the "matrix multiplication" size error
// (std::logic_error) when the row counts differ, and "solve(): solution not
// found" (std::runtime_error) when the fallback fails too.
Matrix solve_node_dimensions(const Matrix& weights, const Matrix& points, arma::uword num_dims);

// solve_node_dimensions(weights_t^T, points_t^T, num_dims), read from the
// transposes weights_t (n_codes x n_units) and points_t (n_dims x n_units):
// the same result up to rounding on the batched path, and the same bits,
// warnings and errors on every other (errors, fits without units or codes or
// with fewer units than codes, singular systems).
Matrix solve_transposed_node_dimensions(const Matrix& weights_t, const Matrix& points_t, arma::uword num_dims);

// The record of a fit: nodes = P^T, centroids = weights x nodes, and the weights
// and points taken over.
NodePositions node_positions_record(Matrix weights, const Matrix& transposed_nodes, Matrix points);

// solve_node_dimensions, then node_positions_record. Throws
// std::invalid_argument "fit_node_positions: num_dims must be >= 0" for a
// negative num_dims, else only the errors of solve_node_dimensions.
// weights and points are sinks: pass them moved when they are not needed.
NodePositions fit_node_positions(Matrix weights, Matrix points, std::int32_t num_dims);

// The transposed record of a fit: centroids_t = nodes_t x weights_t, and
// the three matrices taken over.
TransposedNodePositions transposed_node_positions_record(Matrix nodes_t, Matrix weights_t, Matrix points_t);

// fit_node_positions on the transposes weights_t (n_codes x n_units) and
// points_t (n_dims x n_units), its results transposed likewise. Same errors.
TransposedNodePositions fit_transposed_node_positions(Matrix weights_t, Matrix points_t, std::int32_t num_dims);

// Node positions of an undirected model, every matrix transposed: adj_mats
// (n_units x choose(n_codes, 2)) are the line weights, in either layout, t_t
// (n_dims x n_units) the transposed points. Checks, in order, each
// std::invalid_argument: "node_positions: input matrices must not contain NaN
// or Inf" (adj_mats, then t_t; thrown as NonFiniteNodeInput);
// "node_positions: num_dims must be >= 0"; the column-count check of
// undirected_node_weights. Then the errors of fit_transposed_node_positions.
TransposedNodePositions transposed_node_positions(const LineWeights& adj_mats, Matrix t_t, std::int32_t num_dims);

// The node weights that weigh(&finite) builds for an operation that must not
// see non-finite inputs, the finite test of the line weights riding on the
// node-weight pass. The checks inside weigh therefore run before that test;
// when one of them throws, the whole finite test runs first, so non-finite
// inputs are reported ahead of every other problem. Throws
// NonFiniteNodeInput for the line weights (input 0), then for `other`
// (input 1: the points or the nodes).
template <typename Weigh>
Matrix finite_node_weights(const char* operation, const LineWeights& line_weights, const Matrix& other,
                           Weigh weigh) {
  bool finite = true;
  Matrix weights;
  std::exception_ptr failure;
  try {
    weights = weigh(&finite);
  } catch (...) {
    failure = std::current_exception();
    finite = all_finite(line_weights);
  }
  if (!finite) throw NonFiniteNodeInput(operation, 0);
  if (!all_finite(other)) throw NonFiniteNodeInput(operation, 1);
  if (failure) std::rethrow_exception(failure);
  return weights;
}

}  // namespace wexa

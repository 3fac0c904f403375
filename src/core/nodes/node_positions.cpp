#include "nodes/node_positions.hpp"

#include "foundations/blas_threads.hpp"
#include "foundations/empty_shapes.hpp"
#include "foundations/errors.hpp"
#include "nodes/node_weights.hpp"

#include <algorithm>
#include <stdexcept>
#include <utility>

namespace wexa {

arma::uword dimension_count(const char* operation, std::int32_t num_dims) {
  if (num_dims < 0) throw std::invalid_argument(operation_message(operation, "num_dims must be >= 0"));
  return static_cast<arma::uword>(num_dims);
}

namespace {

// W^T times point column i. The column is read in place; only a matrix
// without rows goes through column_copy, since Armadillo's view of it would
// bind a reference through the null buffer.
ColVec weighted_point_column(const Matrix& weights, const Matrix& points, arma::uword i) {
  if (points.n_rows == 0) return weights.t() * column_copy(points, i);
  return weights.t() * points.col(i);
}

}  // namespace

Matrix solve_node_dimensions(const Matrix& weights, const Matrix& points, arma::uword num_dims) {
  // Without dimensions there is nothing to solve, and W^T W is not needed.
  if (num_dims == 0) return Matrix(0, weights.n_cols);
  // The dimensions that have a point column; a fit asked for more ends with
  // the library's bounds error after these, so no larger result is formed.
  const arma::uword fitted = std::min<arma::uword>(num_dims, points.n_cols);
  if (fitted == 0 || points.n_rows != weights.n_rows) {
    // The first dimension meets the library's error: the bounds error of a
    // missing column, else the size error of the product.
    const ColVec first = weighted_point_column(weights, points, 0);
  }
  // Formed once; Armadillo computes W^T W with a symmetric rank-k update.
  const Matrix normal = weights.t() * weights;
  Matrix transposed_nodes(fitted, weights.n_cols, arma::fill::zeros);
  bool batched = false;
  if (weights.n_rows > 0 && weights.n_cols > 0) {
    // Every dimension's right-hand side in one product (one pass over W
    // instead of one per dimension) and one factorisation for all of them.
    // These agree with the per-dimension products and solves up to rounding.
    // A singular system leaves this path for the per-dimension one below, so
    // that each dimension falls back, and warns, exactly as on its own.
    // Without a column left out the points are read in place (a view of
    // the leading columns would be copied first).
    const Matrix rhs = fitted == points.n_cols ? Matrix(weights.t() * points)
                                               : Matrix(weights.t() * points.head_cols(fitted));
    Matrix solved;
    batched = arma::solve(solved, normal, rhs, arma::solve_opts::fast + arma::solve_opts::no_approx);
    if (batched) transposed_nodes = solved.t();
  }
  for (arma::uword i = 0; i < fitted && !batched; ++i) {
    const ColVec b = weighted_point_column(weights, points, i);
    const ColVec solved = arma::solve(normal, b, arma::solve_opts::fast);
    // Without codes the row is empty, and assigning to it would bind a
    // reference through the null buffer.
    if (!solved.is_empty()) transposed_nodes.row(i) = solved.t();
  }
  if (fitted < num_dims) points.col(fitted);  // throws std::out_of_range
  return transposed_nodes;
}

Matrix solve_transposed_node_dimensions(const Matrix& weights_t, const Matrix& points_t, arma::uword num_dims) {
  if (num_dims == 0) return Matrix(0, weights_t.n_rows);
  const arma::uword fitted = std::min<arma::uword>(num_dims, points_t.n_rows);
  // Fewer units than codes make W^T W singular, which the fast solve may or
  // may not notice; its answer then rests on the last bits of the products,
  // so such fits are handed over whole and keep the column-wise bits too.
  if (fitted > 0 && points_t.n_cols == weights_t.n_cols && weights_t.n_rows > 0 &&
      weights_t.n_cols >= weights_t.n_rows) {
    // The products read both transposes in place (BLAS takes the transposed
    // operand as it lies), so no layout change is made on this path.
    const Matrix normal = weights_t * weights_t.t();
    const Matrix rhs = fitted == points_t.n_rows ? Matrix(weights_t * points_t.t())
                                                 : Matrix(weights_t * points_t.head_rows(fitted).t());
    Matrix solved;
    if (arma::solve(solved, normal, rhs, arma::solve_opts::fast + arma::solve_opts::no_approx)) {
      if (fitted < num_dims) throw_column_out_of_bounds();
      return solved.t();
    }
  }
  // Errors, small fits and singular systems: the untransposed fit, which
  // meets each error and falls back (and warns) dimension by dimension exactly
  // as it does on its own. Rare or small, so the copies do not count.
  return solve_node_dimensions(transposed(weights_t), transposed(points_t), num_dims);
}

NodePositions node_positions_record(Matrix weights, const Matrix& transposed_nodes, Matrix points) {
  NodePositions r;
  r.nodes = transposed(transposed_nodes);
  r.centroids = weights * r.nodes;
  r.weights = std::move(weights);
  r.points = std::move(points);
  return r;
}

NodePositions fit_node_positions(Matrix weights, Matrix points, std::int32_t num_dims) {
  const SerialBlas serial_blas;  // BLAS on this thread: see blas_threads.hpp
  const arma::uword dims = dimension_count("fit_node_positions", num_dims);
  const Matrix transposed_nodes = solve_node_dimensions(weights, points, dims);
  return node_positions_record(std::move(weights), transposed_nodes, std::move(points));
}

TransposedNodePositions transposed_node_positions_record(Matrix nodes_t, Matrix weights_t, Matrix points_t) {
  TransposedNodePositions r;
  r.nodes = std::move(nodes_t);
  r.centroids = r.nodes * weights_t;
  r.weights = std::move(weights_t);
  r.points = std::move(points_t);
  return r;
}

TransposedNodePositions fit_transposed_node_positions(Matrix weights_t, Matrix points_t, std::int32_t num_dims) {
  const SerialBlas serial_blas;  // BLAS on this thread: see blas_threads.hpp
  const arma::uword dims = dimension_count("fit_node_positions", num_dims);
  Matrix nodes_t = solve_transposed_node_dimensions(weights_t, points_t, dims);
  return transposed_node_positions_record(std::move(nodes_t), std::move(weights_t), std::move(points_t));
}

TransposedNodePositions transposed_node_positions(const LineWeights& adj_mats, Matrix t_t, std::int32_t num_dims) {
  Matrix weights_t = finite_node_weights("node_positions", adj_mats, t_t, [&](bool* finite) {
    dimension_count("node_positions", num_dims);
    return undirected_node_weights(adj_mats, finite, UnitLayout::in_columns);
  });
  return fit_transposed_node_positions(std::move(weights_t), std::move(t_t), num_dims);
}

}  // namespace wexa

/*
 * Rescales two chosen columns of a node matrix so that nodes off the origin lie on one circle,
 * then has the centroids rebuilt from the moved nodes. unit_circle_nodes validates its input,
 * measures each node's length in the plane and passes the list of non-zero rows, with the largest
 * length as radius, to one of two placement helpers. The helpers write only the two plane columns
 * of those rows into a copy. Both public wrappers must move the nodes before computing centroids,
 * since the centroids depend on the moved positions.
 */
#include "nodes/unit_circle.hpp"

#include "foundations/empty_shapes.hpp"
#include "foundations/errors.hpp"
#include "foundations/finiteness.hpp"
#include "nodes/key_node_positions.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <utility>
#include <vector>

namespace wexa {

namespace {

constexpr double two_pi = 6.283185307179586;

using CodeList = std::vector<arma::uword>;

void move_radially(Matrix& out, arma::uword dim_x, arma::uword dim_y, const ColVec& x, const ColVec& y,
                   const ColVec& length, const CodeList& moving, double radius) {
  for (const arma::uword i : moving) {
    // Zero lengths never reach this division because the caller leaves them out of moving. With
    // radius 5, a node at (0.6, 0.8) has length 1, so s is 5 and it lands at (3, 4); the longest
    // node has s = 1 and stays put.
    const double s = radius / length(i);
    out(i, dim_x) = s * x(i);
    out(i, dim_y) = s * y(i);
  }
}

// The order around the origin: the upper half (y >= 0) by x descending, then
// the lower half by x ascending; ties keep ascending code order.
CodeList circular_order(const ColVec& x, const ColVec& y, const CodeList& moving) {
  CodeList upper;
  CodeList lower;
  // Nodes on the x axis (y equal to 0) go to the upper half. Upper runs right to left and lower
  // left to right, so the joined list sweeps counter-clockwise.
  for (const arma::uword i : moving) (y(i) >= 0.0 ? upper : lower).push_back(i);
  std::stable_sort(upper.begin(), upper.end(), [&](arma::uword a, arma::uword b) { return x(a) > x(b); });
  std::stable_sort(lower.begin(), lower.end(), [&](arma::uword a, arma::uword b) { return x(a) < x(b); });
  upper.insert(upper.end(), lower.begin(), lower.end());
  return upper;
}

// The anchor (the lowest code of maximal length) keeps its position; walking
// on through the circular order, each next node is the anchor turned
// counter-clockwise by one more step of 2 pi / n.
void space_equally(Matrix& out, arma::uword dim_x, arma::uword dim_y, const ColVec& x, const ColVec& y,
                   const ColVec& length, const CodeList& moving, double radius) {
  const CodeList order = circular_order(x, y, moving);
  // The radius is the length of some moving node, so the anchor exists.
  const arma::uword anchor =
      *std::find_if(moving.begin(), moving.end(), [&](arma::uword i) { return length(i) == radius; });
  const double u = x(anchor);
  const double v = y(anchor);
  const std::size_t n = order.size();
  const std::size_t start = static_cast<std::size_t>(std::find(order.begin(), order.end(), anchor) - order.begin());
  const double step = two_pi / static_cast<double>(n);
  for (std::size_t j = 0; j < n; ++j) {
    // The modulo wraps past the end of the order: with n = 4 and start = 2, the positions visited
    // are 2, 3, 0, 1.
    const arma::uword k = order[(start + j) % n];
    const double theta = static_cast<double>(j) * step;
    const double c = std::cos(theta);
    const double s = std::sin(theta);
    // Standard rotation of (u, v) by theta. At j = 0 the angle is zero and the anchor keeps its
    // coordinates; with anchor (2, 0) and n = 4, the next node lands at (0, 2) up to rounding.
    out(k, dim_x) = c * u - s * v;
    out(k, dim_y) = s * u + c * v;
  }
}

}  // namespace

UnitCircleMode unit_circle_mode(const std::string& mode) {
  if (mode == "equal") return UnitCircleMode::equal;
  if (mode == "radial") return UnitCircleMode::radial;
  throw std::invalid_argument("unit_circle_mode: mode must be \"equal\" or \"radial\", got \"" + mode + "\"");
}

Matrix unit_circle_nodes(const Matrix& nodes, arma::uword dim_x, arma::uword dim_y, UnitCircleMode mode) {
  const char* operation = "unit_circle_nodes";
  if (dim_x >= nodes.n_cols || dim_y >= nodes.n_cols) {
    throw std::invalid_argument(operation_message(
        operation, "dimension index out of range (nodes have " + std::to_string(nodes.n_cols) + " columns)"));
  }
  if (dim_x == dim_y) throw std::invalid_argument(operation_message(operation, "the two dimensions must differ"));
  // Must precede the placement: a NaN coordinate would break the ordering that the sorts rely on.
  if (!all_finite(nodes)) {
    throw std::invalid_argument(operation_message(operation, "nodes must not contain NaN or Inf"));
  }

  Matrix out = nodes;
  const ColVec x = column_copy(nodes, dim_x);
  const ColVec y = column_copy(nodes, dim_y);
  ColVec length(nodes.n_rows);
  CodeList moving;
  double radius = 0.0;
  for (arma::uword i = 0; i < nodes.n_rows; ++i) {
    length(i) = std::sqrt(y(i) * y(i) + x(i) * x(i));
    if (length(i) != 0.0) moving.push_back(i);
    if (length(i) > radius) radius = length(i);
  }
  // With no rows, or all nodes at the origin, there is no anchor to find and no circle to fill, so
  // the copy is returned as it is.
  if (moving.empty()) return out;
  if (mode == UnitCircleMode::radial) {
    move_radially(out, dim_x, dim_y, x, y, length, moving, radius);
  } else {
    space_equally(out, dim_x, dim_y, x, y, length, moving, radius);
  }
  return out;
}

MovedNodes move_nodes_to_unit_circle(const LineWeights& line_weights, const Matrix& nodes, arma::uword dim_x,
                                     arma::uword dim_y, UnitCircleMode mode, bool directed, double self_weight) {
  MovedNodes r;
  r.nodes = unit_circle_nodes(nodes, dim_x, dim_y, mode);
  r.centroids = node_centroids(line_weights, r.nodes, directed, self_weight);
  return r;
}

MovedNodes move_nodes_to_unit_circle_by_key(const LineWeights& line_weights, const Matrix& nodes, arma::uword dim_x,
                                            arma::uword dim_y, UnitCircleMode mode, const ConnectionKey& key,
                                            double self_weight) {
  MovedNodes r;
  r.nodes = unit_circle_nodes(nodes, dim_x, dim_y, mode);
  r.centroids = node_centroids_by_key(line_weights, r.nodes, key, self_weight);
  return r;
}

}  // namespace wexa

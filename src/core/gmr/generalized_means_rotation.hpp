// The generalized means rotation: a first axis explained by a target after
// covariate adjustment, a second axis from a second target or from the SVD
// of what the first leaves, and the rest completed by an SVD.
#pragma once

#include "foundations/matrix.hpp"
#include "rotation/svd_rotation.hpp"

#include <cstdint>

namespace wexa {

// The arguments of a generalized means rotation other than the points,
// converted from Python and read-only for the core.
struct GmrArgs {
  Matrix x_model;                // n_units x p: model matrix of the x axis
  ColVec x_target;               // n_units: target of the x axis
  IndexVec x1_cols;              // target columns of x_model
  bool x_categorical = false;    // the x target is a group label
  std::int64_t x_n_groups = 0;   // groups of the x target
  IndexVec x_subset;             // rows used for the x axis; empty = all rows
  bool has_y = false;            // compute a second GMR axis
  Matrix y_model;                // n_units x p': model matrix of the y axis
  ColVec y_target;               // n_units: target of the y axis
  IndexVec y1_cols;              // target columns of y_model
  bool y_categorical = false;    // the y target is a group label
  std::int64_t y_n_groups = 0;   // groups of the y target
  std::int32_t n_lambda = 50;    // Lasso path length
  std::int32_t k_folds = 5;      // requested cross-validation folds
  double lasso_eps = 0.01;       // smallest over largest Lasso penalty
};

// Rotation of the n_units x d points v with d axes: "GMR1" (gmr_axis of
// the x arguments on the x_subset rows), then "GMR2" (gmr_axis of the y
// arguments on v with GMR1 projected out) or "SVD2" (leading SVD axis of
// that matrix), made orthogonal to GMR1 and, for a categorical x target
// with groups 0 and 1 present, to their normalised mean difference, then
// normalised; the rest "SVD3".."SVD<d>" from complete_rotation of v with
// both axes projected out. The first two eigenvalues are 0.
// Throws, in this order: std::invalid_argument "lasso_target_fit: n_lambda
// must be >= 1" / "lasso_target_fit: lasso_eps must be finite and > 0"
// (checked up front, whether or not a Lasso runs); the errors of gmr_axis
// for the x axis; std::out_of_range "Mat::elem(): index out of bounds" for
// a group-0/1 row of x_target beyond the rows of v; the errors of gmr_axis
// for the y axis, or of wexa_svd and std::out_of_range "Mat::col(): index
// out of bounds" without y; std::runtime_error "generalized_means_rotation:
// y_vector has zero norm after orthogonalization"; the errors of
// complete_rotation.
RotationResult generalized_means_rotation(const Matrix& v, const GmrArgs& args);

}  // namespace wexa

// The generalized means rotation: a first axis explained by a target after
// covariate adjustment, a second axis from a second target or from the SVD
// of what the first leaves, and the rest completed by an SVD.
#pragma once

#include "foundations/matrix.hpp"
#include "gmr/gmr_direction.hpp"
#include "gmr/lasso_adjustment.hpp"
#include "rotation/svd_rotation.hpp"

#include <optional>

namespace wexa {

// A generalized means rotation's request besides the points: the first
// axis, optionally a second one, and the Lasso search both share.
struct GmrArgs {
  GmrAxisArgs x;
  std::optional<GmrAxisArgs> y;  // without it the second axis comes from an SVD
  LassoSettings lasso;
};

// Rotation of the n_units x d points v with d axes: "GMR1" (gmr_axis of
// x), then "GMR2" (gmr_axis of y on v with GMR1 projected out) or "SVD2"
// (leading SVD axis of that matrix), made orthogonal to GMR1 and, for a
// categorical x target with groups 0 and 1 present, to their normalised mean
// difference, then normalised; the rest "SVD3".."SVD<d>" from complete_rotation of v with
// both axes projected out. The first two eigenvalues are 0.
// Throws, in this order: std::invalid_argument "lasso_target_fit: n_lambda
// must be >= 1" / "lasso_target_fit: lasso_eps must be finite and > 0"
// (checked up front, whether or not a Lasso runs); the errors of gmr_axis
// for x; the selection bounds error (throw_selection_out_of_bounds) for a
// group-0/1 row of x.target beyond the rows of v; the errors of gmr_axis for
// y, or without y those of wexa_svd and the column bounds error
// (throw_column_out_of_bounds); std::runtime_error
// "generalized_means_rotation: y_vector has zero norm after
// orthogonalization"; the errors of complete_rotation.
RotationResult generalized_means_rotation(const Matrix& v, const GmrArgs& args);

}  // namespace wexa

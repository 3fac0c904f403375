// One generalized-means-rotation axis: the unit direction of the point
// space best explained by a target variable, after the covariates' share
// has been removed by the Lasso adjustment.
#pragma once

#include "foundations/matrix.hpp"
#include "gmr/lasso_adjustment.hpp"

#include <cstdint>

namespace wexa {

// What one axis is to explain, and how the covariates enter.
struct GmrAxisArgs {
  Matrix model;               // n x p model matrix: target columns and covariates
  ColVec target;              // n entries: the target (group labels as doubles when categorical)
  IndexVec target_cols;       // columns of model that stand for the target
  bool categorical = false;   // the target is a group label
  std::int64_t n_groups = 0;  // groups of a categorical target
  IndexVec subset;            // rows the axis is fitted on; empty = all rows
};

// The axis for axis.target on the rows axis.subset (all rows when empty;
// order and repeats kept) of `points` (n x d) and axis.model (n x p). When
// target_cols has fewer entries than model has columns, the explained part
// comes from lasso_target_fit with the target columns unpenalised and the
// given search settings; otherwise it is the projection of the points on the
// centred target. Returns a unit vector of length d.
// Throws the selection bounds error (throw_selection_out_of_bounds) for a
// row outside points, model or target, and the element bounds error
// (throw_element_out_of_bounds) for a target column >= p; the empty-mean
// error (throw_empty_mean) for an empty target; everything gmr_direction and
// lasso_target_fit throw.
ColVec gmr_axis(const Matrix& points, const GmrAxisArgs& axis, const LassoSettings& lasso);

// Numeric target: the unit vector of the slopes of explained's columns on
// the centred target (its sign makes the projection covary positively with
// the target). Categorical target (labels 0 .. n_groups-1 as doubles): the
// eigenvector of the largest eigenvalue of the between-group scatter, with
// the solver's sign.
// Throws std::runtime_error "gmr_direction: x_n_groups must be >= 2 for
// categorical target", "gmr_direction: target has zero variance after
// centering" or "gmr_direction: resulting direction has zero norm";
// the column bounds error (throw_column_out_of_bounds) when the
// eigen-decomposition yields no vectors (no columns, or a non-finite
// scatter); std::runtime_error "gmr_direction: between-group scatter is
// zero" when, in every column j, sqrt(scatter(j, j)) is at most 1e-12 times
// the norm of explained's column j (all rows in one group, nothing
// explained, or only rounding between the group means); the empty-mean
// error (throw_empty_mean) for an empty numeric target.
ColVec gmr_direction(const Matrix& explained, const ColVec& target, bool categorical, std::int64_t n_groups);

// Sum over non-empty groups g < n_groups of n_g (m_g - m)^T (m_g - m), with
// m_g the column means of the rows labelled g and m those of all rows
// (labels >= n_groups belong to no group but count in m). d x d, symmetric.
Matrix between_group_scatter(const Matrix& explained, const IndexVec& labels, std::int64_t n_groups);

// Group labels from a target stored as doubles: NaN, infinities and
// negatives become 0, other values are truncated toward zero (values beyond
// the 64-bit range saturate and so fall in no group).
IndexVec group_labels(const ColVec& target);

}  // namespace wexa

// One generalized-means-rotation axis: the unit direction of the point
// space best explained by a target variable, after the covariates' share
// has been removed by the Lasso adjustment.
#pragma once

#include "foundations/matrix.hpp"

#include <cstdint>

namespace wexa {

// The axis for `target` on the rows `subset` (all rows when empty; order and
// repeats kept) of `points` (n x d) and `model` (n x p). When target_cols has
// fewer entries than model has columns, the explained part comes from
// lasso_target_fit with the target columns unpenalised; otherwise it is the
// projection of the points on the centred target. Returns a unit vector of
// length d.
// Throws std::out_of_range "Mat::elem(): index out of bounds" for a row
// outside points, model or target, and "Mat::operator(): index out of
// bounds" for a target column >= p; std::logic_error "mean(): object has no
// elements" for an empty target; everything gmr_direction and
// lasso_target_fit throw.
ColVec gmr_axis(const Matrix& points, const Matrix& model, const ColVec& target, const IndexVec& target_cols,
                bool categorical, std::int64_t n_groups, const IndexVec& subset, int n_lambda, int k_folds,
                double lasso_eps);

// Numeric target: the unit vector of the slopes of explained's columns on
// the centred target (its sign makes the projection covary positively with
// the target). Categorical target (labels 0 .. n_groups-1 as doubles): the
// eigenvector of the largest eigenvalue of the between-group scatter, with
// the solver's sign.
// Throws std::runtime_error "gmr_direction: x_n_groups must be >= 2 for
// categorical target", "gmr_direction: target has zero variance after
// centering" or "gmr_direction: resulting direction has zero norm";
// std::out_of_range "Mat::col(): index out of bounds" when the
// eigen-decomposition yields no vectors (no columns, or a non-finite
// scatter); std::runtime_error "gmr_direction: between-group scatter is
// zero" when, in every column j, sqrt(scatter(j, j)) is at most 1e-12 times
// the norm of explained's column j (all rows in one group, nothing
// explained, or only rounding between the group means); std::logic_error
// "mean(): object has no elements" for an empty numeric target.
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

// The group tests over many relabellings in one pass: the test on the means
// axis chosen again under every relabelling, and the per-group sums of each
// relabelling. The relabellings themselves are drawn by the caller (numpy's
// generator), as codes per cluster.
#pragma once

#include "foundations/matrix.hpp"

#include <cstdint>
#include <vector>

namespace wexa {

// |Welch's t| between groups a and b on the axis through their mean
// profiles, for every relabelling.
//
// profiles: p x n, column i the centred profile of unit i. cluster: n
// cluster numbers in [0, k). codes: count x k row-major (entry r * k + j); cluster j belongs to group a in
// relabelling r when its code is code_a, else to group b.
//
// Per relabelling: the axis is the difference of the groups' mean
// profiles, of unit length; a group's mean coordinate is the axis times its
// mean profile, and Welch's t takes the sums of squares of the units'
// coordinates about those means.
// NaN where the axis has no length or a group has no unit; where a group has
// one unit, the absolute difference of the means. Relabellings are split
// over the available cores in blocks whose results do not depend on the
// split. Throws std::invalid_argument "relabelled_means_welch: <problem>"
// when the sizes disagree or a cluster number is outside [0, k).
ColVec relabelled_means_welch(const Matrix& profiles, const std::vector<std::int64_t>& cluster, std::int64_t k,
                              const std::vector<std::int32_t>& codes, std::int32_t code_a);

// Per relabelling and level, the sums of the rows of the clusters that the
// relabelling gives that level.
//
// values: m x k, column j the values of cluster j (the layout of a
// row-major k x m array). codes: count x k row-major as above, each code in
// [0, levels). Returns m x (levels * count): column r * levels + l sums the
// columns of `values` whose code in relabelling r is l (the layout of a
// row-major (count, levels, m) array). Narrow values (m < 16) are added in
// cluster order; wide ones by products per block of relabellings, the last
// level's sums being the total less the other levels'. No sum depends on
// the split of the relabellings over the cores. Throws
// std::invalid_argument "relabelled_group_sums: <problem>" when codes does
// not hold k codes per relabelling or a code lies outside [0, levels), and
// SizeTooLarge when the sums cannot be held.
Matrix relabelled_group_sums(const Matrix& values, const std::vector<std::int32_t>& codes, std::int64_t levels);

}  // namespace wexa

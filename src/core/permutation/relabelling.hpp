// The relabellings of the group tests, drawn as numpy's generator draws
// them, and the test on the means axis chosen again under every relabelling,
// for many relabellings in one pass.
#pragma once

#include "foundations/matrix.hpp"

#include <cstdint>
#include <vector>

namespace wexa {

// numpy's PCG64 bit generator (numpy.random.default_rng's) as its `state`
// property shows it: the 128-bit state and increment split into 64-bit
// halves, and the upper half of an output kept for the next 32-bit draw.
struct NumpyPcg64 {
  std::uint64_t state_high = 0;
  std::uint64_t state_low = 0;
  std::uint64_t increment_high = 0;
  std::uint64_t increment_low = 0;
  bool has_uint32 = false;
  std::uint32_t uinteger = 0;
};

// `count` relabellings of k clusters, count x k row-major (entry r * k + j):
// row r is codes[perm] for perm the r-th of `count` successive
// numpy.random.Generator.permutation(k) draws from `generator` (the same
// Fisher-Yates swaps and bounded draws), which is left as numpy would
// leave it. Throws std::invalid_argument "draw_relabelled_codes: <problem>"
// for count < 0 and SizeTooLarge when count * k cannot be held.
std::vector<std::int32_t> draw_relabelled_codes(NumpyPcg64& generator, const std::vector<std::int32_t>& codes,
                                                std::int64_t count);

// |Welch's t| between groups a and b on the axis through their mean
// profiles, for every relabelling.
//
// profiles: p x n, column i the centred profile of unit i. cluster: n
// cluster numbers in [0, k). codes: count x k row-major (entry r * k + j,
// as draw_relabelled_codes writes them); cluster j belongs to group a in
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

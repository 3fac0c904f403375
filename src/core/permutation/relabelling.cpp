#include "permutation/relabelling.hpp"

#include "foundations/blas_threads.hpp"
#include "foundations/counts.hpp"
#include "foundations/errors.hpp"
#include "foundations/parallel.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <utility>

namespace wexa {

namespace {

// Relabellings per block of relabelled_means_welch: the unit of the split
// over cores, fixed so that no result depends on the number of threads; 64
// columns keep the products nearer the BLAS's full speed than 32 did (a
// column's value does not depend on how many are multiplied with it).
constexpr arma::uword block_relabellings = 64;

// Values per cluster from which relabelled_group_sums forms its sums by
// products (profiles) rather than by adding cluster after cluster.
constexpr arma::uword wide_values = 16;

}  // namespace

ColVec relabelled_means_welch(const Matrix& profiles, const std::vector<std::int64_t>& cluster, std::int64_t k,
                              const std::vector<std::int32_t>& codes, std::int32_t code_a) {
  constexpr const char* operation = "relabelled_means_welch";
  const arma::uword p = profiles.n_rows, n = profiles.n_cols;
  if (cluster.size() != n) {
    throw std::invalid_argument(operation_message(operation, "cluster must hold one number per unit"));
  }
  if (k < 0) throw std::invalid_argument(operation_message(operation, "k must be >= 0"));
  const arma::uword clusters = static_cast<arma::uword>(k);
  if ((clusters == 0 && !codes.empty()) || (clusters > 0 && codes.size() % clusters != 0)) {
    throw std::invalid_argument(operation_message(operation, "codes must hold k codes per relabelling"));
  }
  for (const std::int64_t c : cluster) {
    if (c < 0 || c >= k) throw std::invalid_argument(operation_message(operation, "cluster numbers must lie in [0, k)"));
  }
  const arma::uword count = clusters == 0 ? 0 : codes.size() / clusters;
  ColVec result(count);
  if (count == 0) return result;

  const SerialBlas serial_blas;  // BLAS on this thread: see blas_threads.hpp
  // Each cluster's unit count and profile sum; single units sum to themselves.
  bool by_unit = clusters == n;
  for (arma::uword i = 0; by_unit && i < n; ++i) by_unit = cluster[i] == static_cast<std::int64_t>(i);
  ColVec sizes(clusters, arma::fill::zeros);
  Matrix summed;
  if (!by_unit) summed.zeros(p, clusters);
  for (arma::uword i = 0; i < n; ++i) {
    const arma::uword c = static_cast<arma::uword>(cluster[i]);
    sizes(c) += 1.0;
    if (!by_unit) summed.col(c) += profiles.col(i);
  }
  const Matrix& sums = by_unit ? profiles : summed;
  const ColVec grand = arma::sum(sums, 1);
  const double units = static_cast<double>(n);
  const double nan = std::numeric_limits<double>::quiet_NaN();

  const arma::uword blocks = (count + block_relabellings - 1) / block_relabellings;
  // Blocks handed out as threads finish: a thread held up by the caller's
  // drawing of the next relabellings does not keep the others waiting.
  parallel_items(blocks, [&](std::uint64_t block) {
    const SerialBlas on_this_thread;
    const arma::uword r0 = block * block_relabellings;
    const arma::uword width = std::min<arma::uword>(block_relabellings, count - r0);
    Matrix in_a(clusters, width);
    for (arma::uword r = 0; r < width; ++r) {
      const std::int32_t* row = codes.data() + (r0 + r) * clusters;
      for (arma::uword j = 0; j < clusters; ++j) in_a(j, r) = row[j] == code_a ? 1.0 : 0.0;
    }
    const RowVec n_a = sizes.t() * in_a;
    const Matrix sums_a = sums * in_a;
    Matrix axes(p, width);
    Matrix mean_a(p, width), mean_b(p, width);
    for (arma::uword r = 0; r < width; ++r) {
      const double n_b = units - n_a(r);
      mean_a.col(r) = sums_a.col(r) / n_a(r);
      mean_b.col(r) = (grand - sums_a.col(r)) / n_b;
      axes.col(r) = mean_a.col(r) - mean_b.col(r);
      const double length = arma::norm(axes.col(r), 2);
      axes.col(r) /= length > 0.0 ? length : nan;
    }
    const Matrix coordinates = profiles.t() * axes;  // n x width
    for (arma::uword r = 0; r < width; ++r) {
      const double* u = coordinates.colptr(r);
      const double* flag = in_a.colptr(r);
      const double count_a = n_a(r), count_b = units - n_a(r);
      // The groups' mean coordinates are the axis times their mean
      // profiles; the sums of squares about them are summed in four
      // interleaved parts, with products by the 0/1 flag rather than
      // branches that random groups would mispredict half of the time.
      const double centre_a = arma::dot(axes.col(r), mean_a.col(r));
      const double centre_b = arma::dot(axes.col(r), mean_b.col(r));
      double part_a[4] = {0.0, 0.0, 0.0, 0.0}, part_b[4] = {0.0, 0.0, 0.0, 0.0};
      for (arma::uword i = 0; i < n; ++i) {
        const double f = flag[cluster[i]];
        const double d_a = u[i] - centre_a, d_b = u[i] - centre_b;
        part_a[i % 4] += f * (d_a * d_a);
        part_b[i % 4] += (1.0 - f) * (d_b * d_b);
      }
      const double ss_a = (part_a[0] + part_a[1]) + (part_a[2] + part_a[3]);
      const double ss_b = (part_b[0] + part_b[1]) + (part_b[2] + part_b[3]);
      const double difference = std::fabs(centre_a - centre_b);
      if (count_a < 2.0 || count_b < 2.0) {
        result(r0 + r) = difference;
      } else {
        result(r0 + r) = difference / std::sqrt(ss_a / (count_a - 1.0) / count_a + ss_b / (count_b - 1.0) / count_b);
      }
    }
  });
  return result;
}

Matrix relabelled_group_sums(const Matrix& values, const std::vector<std::int32_t>& codes, std::int64_t levels) {
  constexpr const char* operation = "relabelled_group_sums";
  const arma::uword m = values.n_rows, k = values.n_cols;
  if (levels < 0) throw std::invalid_argument(operation_message(operation, "levels must be >= 0"));
  if ((k == 0 && !codes.empty()) || (k > 0 && codes.size() % k != 0)) {
    throw std::invalid_argument(operation_message(operation, "codes must hold k codes per relabelling"));
  }
  for (const std::int32_t code : codes) {
    if (code < 0 || code >= levels) {
      throw std::invalid_argument(operation_message(operation, "codes must lie in [0, levels)"));
    }
  }
  const arma::uword count = k == 0 ? 0 : codes.size() / k;
  const arma::uword width = static_cast<arma::uword>(
      checked_product(operation, static_cast<std::uint64_t>(levels), static_cast<std::uint64_t>(count)));
  checked_product(operation, static_cast<std::uint64_t>(m), static_cast<std::uint64_t>(width));
  Matrix sums(m, width, arma::fill::zeros);
  if (m == 0 || count == 0) return sums;
  if (m >= wide_values && levels > 1) {
    // Wide values (profiles): per block of relabellings, one product of the
    // values with each level's indicator but the last, whose sums are the
    // total less the others'. The blocks are fixed, so that no sum depends
    // on the split of the relabellings over the cores.
    const SerialBlas serial_blas;  // BLAS on this thread: see blas_threads.hpp
    const ColVec total = arma::sum(values, 1);
    const arma::uword last = static_cast<arma::uword>(levels) - 1;
    const arma::uword blocks = (count + block_relabellings - 1) / block_relabellings;
    parallel_items(blocks, [&](std::uint64_t block) {
      const SerialBlas on_this_thread;
      const arma::uword r0 = block * block_relabellings;
      const arma::uword width = std::min<arma::uword>(block_relabellings, count - r0);
      Matrix member(k, width);
      Matrix others(m, width, arma::fill::zeros);
      for (arma::uword level = 0; level < last; ++level) {
        for (arma::uword r = 0; r < width; ++r) {
          const std::int32_t* row = codes.data() + (r0 + r) * k;
          for (arma::uword j = 0; j < k; ++j) member(j, r) = row[j] == static_cast<std::int32_t>(level) ? 1.0 : 0.0;
        }
        const Matrix level_sums = values * member;
        others += level_sums;
        for (arma::uword r = 0; r < width; ++r) {
          sums.col((r0 + r) * static_cast<arma::uword>(levels) + level) = level_sums.col(r);
        }
      }
      for (arma::uword r = 0; r < width; ++r) {
        sums.col((r0 + r) * static_cast<arma::uword>(levels) + last) = total - others.col(r);
      }
    });
    return sums;
  }
  // Narrow values: each relabelling adds its k columns into its own
  // `levels` columns, in cluster order; a few thousand relabellings of any
  // size are worth both cores. The clusters are taken a cache-sized span at
  // a time for a group of relabellings.
  const std::uint64_t at_least = std::max<std::uint64_t>(1, (std::uint64_t{1} << 16) / std::max<arma::uword>(k * m, 1));
  const arma::uword span = std::max<arma::uword>(1, (arma::uword{1} << 14) / m);  // 128 KiB of values
  constexpr std::uint64_t group = 16;
  parallel_ranges(count, at_least, [&](std::uint64_t begin, std::uint64_t end) {
    for (std::uint64_t first = begin; first < end; first += group) {
      const std::uint64_t stop = std::min(end, first + group);
      for (arma::uword j0 = 0; j0 < k; j0 += span) {
        const arma::uword j1 = std::min(k, j0 + span);
        for (std::uint64_t r = first; r < stop; ++r) {
          const std::int32_t* row = codes.data() + r * k;
          double* out = sums.colptr(r * static_cast<arma::uword>(levels));
          for (arma::uword j = j0; j < j1; ++j) {
            double* target = out + static_cast<arma::uword>(row[j]) * m;
            const double* source = values.colptr(j);
            for (arma::uword e = 0; e < m; ++e) target[e] += source[e];
          }
        }
      }
    }
  });
  return sums;
}

}  // namespace wexa

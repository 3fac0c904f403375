// The group tests over many relabellings: the means-axis Welch test and the
// per-group sums, each against a direct computation.
#include "permutation/relabelling.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <stdexcept>
#include <vector>

namespace {

// `count` relabellings of `codes`: each row the codes shuffled (std::shuffle
// with a fixed seed), count x k row-major as the tests take them.
std::vector<std::int32_t> shuffled_rows(std::vector<std::int32_t> codes, int count) {
  std::mt19937_64 engine(42);
  std::vector<std::int32_t> rows;
  for (int r = 0; r < count; ++r) {
    std::shuffle(codes.begin(), codes.end(), engine);
    rows.insert(rows.end(), codes.begin(), codes.end());
  }
  return rows;
}

// |Welch's t| on the normalised difference of the group means, unit by unit.
double direct_welch(const arma::mat& profiles, const std::vector<bool>& in_a) {
  arma::vec sum_a(profiles.n_rows, arma::fill::zeros), sum_b = sum_a;
  double n_a = 0, n_b = 0;
  for (arma::uword i = 0; i < profiles.n_cols; ++i) {
    (in_a[i] ? sum_a : sum_b) += profiles.col(i);
    (in_a[i] ? n_a : n_b) += 1;
  }
  const arma::vec axis = arma::normalise(sum_a / n_a - sum_b / n_b);
  const arma::rowvec u = axis.t() * profiles;
  std::vector<double> a, b;
  for (arma::uword i = 0; i < u.n_elem; ++i) (in_a[i] ? a : b).push_back(u(i));
  const arma::vec va(a), vb(b);
  return std::fabs(arma::mean(va) - arma::mean(vb)) / std::sqrt(arma::var(va) / n_a + arma::var(vb) / n_b);
}

TEST(RelabelledMeansWelch, MatchesTheDirectTestOnWholeClusters) {
  // 40 relabellings of 7 clusters of unequal sizes: two blocks of the split.
  arma::arma_rng::set_seed(3);
  const arma::mat profiles = arma::randn(5, 23);
  const std::vector<std::int64_t> cluster = {0, 0, 1, 2, 2, 2, 3, 4, 4, 5, 6, 6, 6, 6, 1, 3, 5, 0, 2, 4, 6, 1, 3};
  const std::vector<std::int32_t> codes = shuffled_rows({1, 0, 1, 0, 1, 0, 0}, 40);
  const arma::vec got = wexa::relabelled_means_welch(profiles, cluster, 7, codes, 1);
  ASSERT_EQ(got.n_elem, 40u);
  for (arma::uword r = 0; r < 40; ++r) {
    std::vector<bool> in_a(cluster.size());
    for (std::size_t i = 0; i < cluster.size(); ++i) in_a[i] = codes[r * 7 + cluster[i]] == 1;
    EXPECT_NEAR(got(r), direct_welch(profiles, in_a), 1e-12 * got(r)) << "relabelling " << r;
  }
}

TEST(RelabelledMeansWelch, SingleUnitsEdgesAndBadArguments) {
  const arma::mat profiles = {{1.0, 2.0, 4.0, 8.0}, {0.0, 1.0, 0.0, 1.0}};
  const std::vector<std::int64_t> units = {0, 1, 2, 3};
  // One unit in group a: the absolute difference of the means on the axis.
  const arma::vec one = wexa::relabelled_means_welch(profiles, units, 4, {1, 0, 0, 0}, 1);
  const arma::vec axis = arma::normalise(profiles.col(0) - arma::mean(profiles.cols(1, 3), 1));
  EXPECT_NEAR(one(0), std::fabs(arma::dot(axis, profiles.col(0) - arma::mean(profiles.cols(1, 3), 1))), 1e-12);
  // No unit in group a, or no axis: NaN, not a failure.
  EXPECT_TRUE(std::isnan(wexa::relabelled_means_welch(profiles, units, 4, {0, 0, 0, 0}, 1)(0)));
  const arma::mat same(2, 4, arma::fill::ones);
  EXPECT_TRUE(std::isnan(wexa::relabelled_means_welch(same, units, 4, {1, 1, 0, 0}, 1)(0)));
  EXPECT_EQ(wexa::relabelled_means_welch(profiles, units, 4, {}, 1).n_elem, 0u);
  EXPECT_THROW(wexa::relabelled_means_welch(profiles, {0, 1, 2}, 4, {1, 1, 0, 0}, 1), std::invalid_argument);
  EXPECT_THROW(wexa::relabelled_means_welch(profiles, {0, 1, 2, 4}, 4, {1, 1, 0, 0}, 1), std::invalid_argument);
  EXPECT_THROW(wexa::relabelled_means_welch(profiles, units, 4, {1, 1, 0}, 1), std::invalid_argument);
  EXPECT_THROW(wexa::relabelled_means_welch(profiles, units, 0, {}, 1), std::invalid_argument);
}

TEST(RelabelledGroupSums, SumEachLevelsClustersPerRelabelling) {
  // 3 clusters (columns: count, value), 2 relabellings, 3 levels (one empty).
  const arma::mat values = {{1.0, 2.0, 4.0}, {0.5, -1.5, 3.0}};
  const arma::mat sums = wexa::relabelled_group_sums(values, {0, 1, 0, 2, 2, 0}, 3);
  const arma::mat expected = {{5.0, 2.0, 0.0, 4.0, 0.0, 3.0}, {3.5, -1.5, 0.0, 3.0, 0.0, -1.0}};
  EXPECT_TRUE(arma::approx_equal(sums, expected, "absdiff", 0.0));
  EXPECT_EQ(wexa::relabelled_group_sums(values, {}, 3).n_cols, 0u);
  EXPECT_THROW(wexa::relabelled_group_sums(values, {0, 1}, 3), std::invalid_argument);
  EXPECT_THROW(wexa::relabelled_group_sums(values, {0, 1, 3}, 3), std::invalid_argument);
  EXPECT_THROW(wexa::relabelled_group_sums(values, {0, -1, 2}, 3), std::invalid_argument);
}

TEST(RelabelledGroupSums, WideValuesByProductsAgree) {
  // 20 values per cluster: products per block of 32, 70 relabellings.
  arma::arma_rng::set_seed(8);
  const arma::mat values = arma::randn(20, 50);
  std::vector<std::int32_t> clusters(50);
  for (std::size_t j = 0; j < clusters.size(); ++j) clusters[j] = static_cast<std::int32_t>(j % 3);
  const std::vector<std::int32_t> codes = shuffled_rows(clusters, 70);
  const arma::mat sums = wexa::relabelled_group_sums(values, codes, 3);
  ASSERT_EQ(sums.n_cols, 210u);
  for (arma::uword r = 0; r < 70; ++r) {
    arma::mat direct(20, 3, arma::fill::zeros);
    for (arma::uword j = 0; j < 50; ++j) direct.col(codes[r * 50 + j]) += values.col(j);
    EXPECT_TRUE(arma::approx_equal(sums.cols(3 * r, 3 * r + 2), direct, "absdiff", 1e-12)) << "relabelling " << r;
  }
}

}  // namespace

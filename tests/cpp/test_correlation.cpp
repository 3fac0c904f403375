#include <gtest/gtest.h>

#include "fit/correlation.hpp"

#include <cmath>
#include <stdexcept>
#include <string>

namespace {

// The definition itself: every unit pair formed, Armadillo's cor() over the
// difference matrices, its diagonal read with checked indexing.
arma::mat correlation_over_all_pairs(const arma::mat& points, const arma::mat& centroids, double conf_level) {
  const arma::uword n = points.n_rows;
  const arma::uword m = n < 2 ? 0 : n * (n - 1) / 2;
  arma::uvec first(m), second(m);
  arma::uword k = 0;
  for (arma::uword i = 0; i + 1 < n; ++i) {
    for (arma::uword j = i + 1; j < n; ++j, ++k) {
      first(k) = i;
      second(k) = j;
    }
  }
  // Selections assigned to existing matrices: Armadillo leaks the copied
  // rows when a selection that initialises a new matrix throws.
  arma::mat p1, p2, c1, c2;
  p1 = points.rows(first);
  p2 = points.rows(second);
  c1 = centroids.rows(first);
  c2 = centroids.rows(second);
  const arma::mat pd = p1 - p2;
  const arma::mat cd = c1 - c2;
  const arma::mat cor = arma::cor(pd, cd);
  const double z = wexa::acklam_normal_quantile((conf_level + 1.0) * 0.5);
  arma::mat result(points.n_cols, 3, arma::fill::zeros);
  for (arma::uword j = 0; j < points.n_cols; ++j) {
    const double r = cor(j, j);
    const double zr = std::atanh(r);
    const double w = 1.0 / std::sqrt(static_cast<double>(m) - 3.0) * z;
    result(j, 0) = r;
    result(j, 1) = std::tanh(zr - w);
    result(j, 2) = std::tanh(w + zr);
  }
  return result;
}

struct Outcome {
  std::string error;  // "<kind>: <message>", empty on success
  arma::mat value;
};

template <typename F>
Outcome outcome_of(F&& f) {
  Outcome o;
  try {
    o.value = f();
  } catch (const std::out_of_range& e) {
    o.error = std::string("out_of_range: ") + e.what();
  } catch (const std::logic_error& e) {
    o.error = std::string("logic_error: ") + e.what();
  }
  return o;
}

bool same_within(const arma::mat& a, const arma::mat& b, double tol) {
  if (a.n_rows != b.n_rows || a.n_cols != b.n_cols) return false;
  for (arma::uword i = 0; i < a.n_elem; ++i) {
    if (std::isnan(a(i)) != std::isnan(b(i))) return false;
    if (!std::isnan(a(i)) && !(std::fabs(a(i) - b(i)) <= tol)) return false;
  }
  return true;
}

// Every shape class, including too few centroid rows or columns, one pair,
// no pair and empty dimensions: same error (kind and text) or same numbers.
TEST(WexaCorrelation, AgreesWithTheDefinitionOnEveryShape) {
  arma::arma_rng::set_seed(11);
  int compared = 0, errors = 0;
  for (arma::uword n : {0, 1, 2, 3, 4, 5, 9}) {
    for (arma::uword p : {0, 1, 2, 3}) {
      for (arma::uword rows : {n + 2, n, n == 0 ? 0 : n - 1}) {
        for (arma::uword q : {0, 1, 2, 3, 4, 20}) {
          const arma::mat points = arma::randn(n, p);
          const arma::mat centroids = arma::randn(rows, q) + 0.3 * arma::randn(rows, q);
          const Outcome want = outcome_of([&] { return correlation_over_all_pairs(points, centroids, 0.9); });
          const Outcome got = outcome_of([&] { return wexa::wexa_correlation(points, centroids, 0.9); });
          EXPECT_EQ(got.error, want.error) << n << " units, p=" << p << ", centroids " << rows << "x" << q;
          if (want.error.empty()) {
            EXPECT_TRUE(same_within(got.value, want.value, 1e-12))
                << n << " units, p=" << p << ", centroids " << rows << "x" << q << "\n"
                << got.value << want.value;
          } else {
            ++errors;
          }
          ++compared;
        }
      }
    }
  }
  EXPECT_GT(errors, 0);
  EXPECT_LT(errors, compared);
}

TEST(WexaCorrelation, AgreesWithTheDefinitionOnSortedShiftedAndTiedData) {
  const arma::uword n = 240;
  arma::arma_rng::set_seed(5);
  arma::mat points = arma::sort(arma::randn(n, 3));
  points.col(1) += 1e6;
  points.col(2) = arma::round(points.col(2) * 2.0);  // many ties
  arma::mat centroids = 0.7 * points + 0.4 * arma::randn(n, 3);
  centroids.col(0) = arma::sort(centroids.col(0), "descend");
  const arma::mat want = correlation_over_all_pairs(points, centroids, 0.95);
  const arma::mat got = wexa::wexa_correlation(points, centroids, 0.95);
  EXPECT_TRUE(same_within(got, want, 1e-12)) << got - want;
}

TEST(WexaCorrelation, ConstantDimensionGivesNanRowWhateverItsValue) {
  arma::mat points = arma::randn(7, 2);
  points.col(1).fill(0.1);  // a value whose mean is not exact in binary
  const arma::mat centroids = arma::randn(7, 2);
  const arma::mat got = wexa::wexa_correlation(points, centroids, 0.95);
  EXPECT_TRUE(std::isfinite(got(0, 0)));
  for (int c = 0; c < 3; ++c) EXPECT_TRUE(std::isnan(got(1, c)));
}

TEST(AcklamNormalQuantile, ApproximatesTheNormalQuantileWithoutRefinement) {
  // Exact quantiles (to double precision) at points of all three regions.
  const double cases[][2] = {{1e-10, -6.361340902404056},   {0.001, -3.090232306167813},
                             {0.02, -2.053748910631823},    {0.02425, -1.972961051311885},
                             {0.3, -0.5244005127080409},    {0.8, 0.8416212335729143},
                             {0.975, 1.959963984540054},    {0.97575, 1.972961051311885},
                             {0.99, 2.3263478740408408},    {0.999999, 4.753424308817087}};
  for (const auto& c : cases) {
    const double z = wexa::acklam_normal_quantile(c[0]);
    EXPECT_LT(std::fabs(z - c[1]), 1.15e-9 * std::fabs(c[1])) << c[0];
  }
  // A refinement step would bring this to the last digit; the approximation
  // alone is off by about 1.6e-9.
  EXPECT_GT(std::fabs(wexa::acklam_normal_quantile(0.975) - 1.959963984540054), 1e-10);
  EXPECT_EQ(wexa::acklam_normal_quantile(0.5), 0.0);
  EXPECT_EQ(wexa::acklam_normal_quantile(0.25), -wexa::acklam_normal_quantile(0.75));
  EXPECT_EQ(wexa::acklam_normal_quantile(0.0078125), -wexa::acklam_normal_quantile(0.9921875));
  for (double x : {0.0, 1.0, -0.5, 1.5, std::nan("")}) EXPECT_TRUE(std::isnan(wexa::acklam_normal_quantile(x))) << x;
}

}  // namespace

#include <gtest/gtest.h>

#include "foundations/blas_threads.hpp"
#include "rotation/svd_rotation.hpp"
#include "test_support.hpp"

#include <stdexcept>
#include <string>
#include <utility>

namespace {

using test_support::bitwise_equal;

// The lean decomposition must give exactly the s and V of the full
// divide-and-conquer call, signs included, on every shape class, whether it
// decomposes a copy or the caller's own matrix.
TEST(WexaSvd, MatchesFullDivideAndConquerBitForBit) {
  const int shapes[][2] = {{1, 1}, {1, 5}, {3, 7}, {6, 6}, {7, 3}, {40, 5},  {200, 12},
                           {12, 200}, {500, 30}, {33, 33}, {2, 1}, {1000, 3}, {64, 65}};
  arma::arma_rng::set_seed(7);
  for (const auto& shape : shapes) {
    const arma::mat x = arma::randn(shape[0], shape[1]);
    arma::mat u, v;
    arma::vec s;
    {
      // The reference on one BLAS thread too, as the core makes its calls:
      // OpenBLAS's threaded divide-and-conquer rounds differently.
      const wexa::SerialBlas serial_blas;
      ASSERT_TRUE(arma::svd(u, s, v, x, "dc"));
    }
    const wexa::RotationResult r = wexa::wexa_svd(x);
    EXPECT_TRUE(bitwise_equal(r.rotation, v)) << shape[0] << "x" << shape[1];
    arma::mat own = x;
    EXPECT_TRUE(bitwise_equal(wexa::wexa_svd(std::move(own)).rotation, v)) << shape[0] << "x" << shape[1];
    const double divisor = shape[0] >= 2 ? shape[0] - 1.0 : 1.0;
    for (arma::uword j = 0; j < s.n_elem; ++j) EXPECT_EQ(r.eigenvalues(j), s(j) * s(j) / divisor);
  }
}

// A matrix in huge-page memory, against the library's economical call (the
// full one would form a 20000 x 20000 left factor).
TEST(WexaSvd, LargeInputMatchesEconomicalCall) {
  arma::arma_rng::set_seed(11);
  const arma::mat x = arma::randn(20000, 30);
  arma::mat u, v;
  arma::vec s;
  {
    const wexa::SerialBlas serial_blas;  // as the core calls it
    ASSERT_TRUE(arma::svd_econ(u, s, v, x, "both", "dc"));
  }
  EXPECT_TRUE(bitwise_equal(wexa::wexa_svd(x).rotation, v));
}

// Tall matrices are decomposed through their R factor; at the ends of the
// magnitudes that LAPACK first rescales, and with dependent columns, the
// result is still that of the full call.
TEST(WexaSvd, TallMatricesMatchAtEveryScaleAndRank) {
  arma::arma_rng::set_seed(13);
  arma::mat base = arma::randn(300, 8);
  base.col(5) = base.col(1) - base.col(2);
  for (const double scale : {1.0, 1e-150, 1e150, 1e-300}) {
    const arma::mat x = base * scale;
    arma::mat u, v;
    arma::vec s;
    {
      const wexa::SerialBlas serial_blas;
      ASSERT_TRUE(arma::svd(u, s, v, x, "dc"));
    }
    EXPECT_TRUE(bitwise_equal(wexa::wexa_svd(x).rotation, v)) << scale;
  }
}

TEST(WexaSvd, CoreFiniteCheckNamesTheOperation) {
  arma::mat x(3, 2, arma::fill::ones);
  x(2, 1) = arma::datum::inf;
  try {
    wexa::wexa_svd(x);
    FAIL() << "expected std::invalid_argument";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "wexa_svd: input matrix must not contain NaN or Inf");
  }
}

TEST(WexaSvd, LabelsAndEmptyShapes) {
  const wexa::RotationResult none = wexa::wexa_svd(arma::mat(0, 3));
  EXPECT_TRUE(bitwise_equal(none.rotation, arma::eye(3, 3)));
  EXPECT_EQ(none.column_names, (wexa::StringList{"SVD1", "SVD2", "SVD3"}));
  const wexa::RotationResult empty = wexa::wexa_svd(arma::mat(4, 0));
  EXPECT_EQ(empty.rotation.n_elem, 0u);
  EXPECT_EQ(empty.eigenvalues.n_elem, 0u);
  EXPECT_TRUE(empty.column_names.empty());
}

}  // namespace

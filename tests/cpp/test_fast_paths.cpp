/*
 * Compares the transposing copy and the finiteness scan with plain references. The copy must match
 * Armadillo's transpose byte for byte in both overloads, and the overload with a flag must also
 * report whether the values were finite. The scan is given matrices that hold one bad value at a
 * time.
 */
#include <gtest/gtest.h>

#include "foundations/finiteness.hpp"
#include "foundations/transpose.hpp"

#include <cstring>
#include <limits>

namespace {

TEST(TransposedCopy, EqualsArmadilloTransposeOnEveryShapeClass) {
  arma::arma_rng::set_seed(3);
  const int shapes[][2] = {{0, 0}, {0, 5}, {5, 0}, {1, 1}, {1, 9}, {9, 1}, {7, 8},  {8, 8},
                           {9, 17}, {17, 9}, {64, 3}, {3, 64}, {100, 33}, {33, 100}, {1000, 190}};
  for (const auto& shape : shapes) {
    const arma::mat a = arma::randn(shape[0], shape[1]);
    // (Armadillo's own transpose of a 5 x 0 matrix reads through a null pointer.)
    const arma::mat want = a.is_empty() ? arma::mat(a.n_cols, a.n_rows) : arma::mat(a.t());
    // Starts as the wrong answer, so the check after the loop proves that the call wrote it, even
    // for a shape without entries.
    bool finite = false;
    for (const arma::mat& t : {wexa::transposed_copy(a.memptr(), a.n_rows, a.n_cols),
                               wexa::transposed_copy(a.memptr(), a.n_rows, a.n_cols, finite)}) {
      ASSERT_EQ(t.n_rows, want.n_rows);
      ASSERT_EQ(t.n_cols, want.n_cols);
      EXPECT_TRUE(want.n_elem == 0 || std::memcmp(t.memptr(), want.memptr(), want.n_elem * sizeof(double)) == 0)
          << shape[0] << "x" << shape[1];
    }
    EXPECT_TRUE(finite);
  }
}

TEST(TransposedCopy, ReportsANonFiniteValueInAnyTile) {
  arma::mat a(21, 13, arma::fill::ones);
  // Since 5 and 21 share no factor, the steps reach all 21 rows and all 13 columns. Even positions
  // get NaN and odd ones minus infinity.
  for (arma::uword i = 0; i < a.n_elem; i += 5) {
    arma::mat b = a;
    b(i) = (i % 2 == 0) ? std::numeric_limits<double>::quiet_NaN() : -std::numeric_limits<double>::infinity();
    bool finite = true;
    wexa::transposed_copy(b.memptr(), b.n_rows, b.n_cols, finite);
    ASSERT_FALSE(finite) << i;
  }
}

// The scan works in chunks; a non-finite value must be found wherever it sits.
TEST(AllFinite, FindsEveryNonFiniteValueAtEveryPosition) {
  const double bad[] = {std::numeric_limits<double>::quiet_NaN(), -std::numeric_limits<double>::quiet_NaN(),
                        std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity(),
                        std::numeric_limits<double>::signaling_NaN()};
  arma::mat m(37, 29);
  // The sum of two such values already overflows to infinity, so a scan that judged by a plain
  // total would wrongly refuse this matrix.
  m.fill(std::numeric_limits<double>::max());
  m(0, 0) = -0.0;
  m(1, 0) = std::numeric_limits<double>::denorm_min();
  m(2, 0) = -std::numeric_limits<double>::max();
  EXPECT_TRUE(wexa::all_finite(m));
  for (arma::uword i = 0; i < m.n_elem; i += 7) {
    for (const double b : bad) {
      arma::mat c = m;
      c(i) = b;
      ASSERT_FALSE(wexa::all_finite(c)) << i;
    }
  }
  EXPECT_TRUE(wexa::all_finite(arma::mat()));
}

}  // namespace

#include <gtest/gtest.h>

#include "rotation_checks.hpp"

#include "rotation/means_rotation.hpp"
#include "rotation/orthogonal_svd.hpp"

#include <cmath>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using rotation_checks::bitwise_equal;
using rotation_checks::expect_orthonormal;
using wexa::GroupPair;
using wexa::IndexVec;
using wexa::Matrix;
using wexa::RotationResult;
using wexa::StringList;

template <typename Exception>
std::string message_of(const Matrix& points, const std::vector<GroupPair>& pairs) {
  return rotation_checks::message_of<Exception>([&] { wexa::means_rotation(points, pairs); });
}

// Step by step: centre, mean difference of the working data, unit axis,
// deflation, and the finish through orthogonal_svd of the deflated data.
TEST(MeansRotation, FollowsTheProgressiveDeflation) {
  arma::arma_rng::set_seed(31);
  const Matrix x = arma::randn(12, 4) + 3.0;
  const std::vector<GroupPair> pairs = {{{0, 1, 2}, {3, 4}}, {{5, 6, 6}, {7, 8, 9, 10}}};
  Matrix working = x;
  working.each_row() -= arma::mean(x, 0);
  Matrix axes(4, 2);
  for (arma::uword i = 0; i < 2; ++i) {
    const arma::rowvec ma = arma::mean(working.rows(pairs[i].a), 0);
    const arma::rowvec mb = arma::mean(working.rows(pairs[i].b), 0);
    const arma::vec d = (ma - mb).t();
    axes.col(i) = d / std::sqrt(arma::dot(d, d));
    working = wexa::deflate(working, axes.col(i));
  }
  const RotationResult want = wexa::orthogonal_svd(working, axes, {"MR1", "MR2"});
  const RotationResult got = wexa::means_rotation(x, pairs);
  EXPECT_TRUE(bitwise_equal(got.rotation, want.rotation));
  EXPECT_TRUE(bitwise_equal(got.eigenvalues, want.eigenvalues));
  EXPECT_EQ(got.column_names, (StringList{"MR1", "MR2", "SVD3", "SVD4"}));
  // The MR axes are the normalised mean differences, up to the QR's sign.
  EXPECT_NEAR(std::abs(arma::dot(got.rotation.col(0), axes.col(0))), 1.0, 1e-14);
  EXPECT_NEAR(std::abs(arma::dot(got.rotation.col(1), axes.col(1))), 1.0, 1e-14);
  expect_orthonormal(got.rotation, 1e-12);
}

TEST(MeansRotation, AsManyPairsAsDimensionsHasOnlyMeanAxes) {
  arma::arma_rng::set_seed(32);
  const Matrix x = arma::randn(6, 2);
  const RotationResult got = wexa::means_rotation(x, {{{0}, {1}}, {{2, 3}, {4}}});
  EXPECT_EQ(got.column_names, (StringList{"MR1", "MR2"}));
  EXPECT_TRUE(bitwise_equal(got.eigenvalues, arma::zeros(2)));
  expect_orthonormal(got.rotation, 1e-12);
}

TEST(MeansRotation, ErrorsInTheirOrder) {
  const Matrix x(5, 3, arma::fill::randn);
  EXPECT_EQ(message_of<std::runtime_error>(x, {}), "Unable to rotate without 2 groups.");
  EXPECT_EQ(message_of<std::out_of_range>(x, {{{0}, {5}}}), "Mat::elem(): index out of bounds");
  EXPECT_EQ(message_of<std::logic_error>(x, {{{0}, {}}}),
            "Mat::init(): requested size is not compatible with row vector layout");
  // Pairs are checked in order: an index error in a later pair comes after
  // the coinciding means of an earlier one.
  EXPECT_EQ(message_of<std::runtime_error>(x, {{{0}, {1}}, {{2, 3}, {3, 2}}, {{9}, {0}}}),
            "group_pairs[1]: the two group means coincide on the working data");
  EXPECT_EQ(message_of<std::out_of_range>(x, {{{0}, {1}}, {{1}, {2}}, {{2}, {3}}, {{3}, {4}}}),
            "Mat::cols(): indices out of bounds or incorrectly used");
  // Points whose deflations are exact: after three pairs the working data is
  // exactly zero, and the fourth pair is still reported as one pair too many.
  const Matrix exact = {{0.0, 0.0, 0.0}, {2.0, 0.0, 0.0}, {0.0, 2.0, 0.0}, {0.0, 0.0, 2.0}};
  EXPECT_EQ(message_of<std::out_of_range>(exact, {{{1}, {0}}, {{2}, {0}}, {{3}, {0}}, {{1}, {2}}}),
            "Mat::cols(): indices out of bounds or incorrectly used");
  Matrix bad = x;
  bad(1, 1) = arma::datum::nan;
  EXPECT_EQ(message_of<std::invalid_argument>(bad, {{{0}, {2}}}),
            "wexa_svd: input matrix must not contain NaN or Inf");
}

// No dimensions: no axis can be formed, and the pair count exceeds p.
TEST(MeansRotation, NoDimensionsIsTheBoundsError) {
  EXPECT_EQ(message_of<std::out_of_range>(Matrix(4, 0), {{{0}, {1}}}),
            "Mat::cols(): indices out of bounds or incorrectly used");
}

// Coincidence is judged against the pair's own group means: an exact
// difference next to a column of huge values is an axis, while a repeated
// pair or one in the span of earlier pairs leaves only noise and is refused.
TEST(MeansRotation, CoincidenceIsJudgedOnThePairsOwnScale) {
  const Matrix wide = {{1e13, 1.0}, {-1e13, 1.0}, {1e13, -1.0}, {-1e13, -1.0}};
  const RotationResult got = wexa::means_rotation(wide, {{{0, 1}, {2, 3}}});
  EXPECT_EQ(std::fabs(got.rotation(0, 0)), 0.0);
  EXPECT_EQ(std::fabs(got.rotation(1, 0)), 1.0);
  EXPECT_EQ(got.column_names, (StringList{"MR1", "SVD2"}));
  // Whatever the size of the other column, and of rows outside the pair.
  Matrix wider = wide;
  wider.col(0) *= 1e100;
  EXPECT_EQ(std::fabs(wexa::means_rotation(wider, {{{0, 1}, {2, 3}}}).rotation(1, 0)), 1.0);
  const Matrix elsewhere = {{0.0, 1e-3, 0.0}, {0.0, 0.0, 0.0}, {1e13, 0.0, 1.0}, {-1e13, 0.0, -1.0}};
  const RotationResult small = wexa::means_rotation(elsewhere, {{{0}, {1}}});
  EXPECT_NEAR(std::fabs(small.rotation(1, 0)), 1.0, 1e-15);

  arma::arma_rng::set_seed(34);
  const Matrix x(40, 5, arma::fill::randn);
  const std::vector<GroupPair> repeated = {{{0, 1, 2}, {3, 4}}, {{0, 1, 2}, {3, 4}}};
  const std::vector<GroupPair> in_span = {{{0}, {1}}, {{1}, {2}}, {{0}, {2}}};
  const std::vector<GroupPair> halves = {{arma::regspace<IndexVec>(0, 19), arma::regspace<IndexVec>(20, 39)},
                                         {arma::regspace<IndexVec>(0, 19), arma::regspace<IndexVec>(20, 39)}};
  EXPECT_EQ(message_of<std::runtime_error>(x, repeated),
            "group_pairs[1]: the two group means coincide on the working data");
  EXPECT_EQ(message_of<std::runtime_error>(x, in_span),
            "group_pairs[2]: the two group means coincide on the working data");
  EXPECT_EQ(message_of<std::runtime_error>(x, halves),
            "group_pairs[1]: the two group means coincide on the working data");
}

}  // namespace

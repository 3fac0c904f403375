#include <gtest/gtest.h>

#include "rotation_checks.hpp"

#include "rotation/complete_rotation.hpp"

#include <stdexcept>
#include <string>

namespace {

using rotation_checks::bitwise_equal;
using rotation_checks::expect_orthonormal;
using wexa::ColVec;
using wexa::Matrix;
using wexa::RotationResult;
using wexa::StringList;

Matrix centred(const Matrix& x) {
  Matrix c = x;
  c.each_row() -= arma::mean(x, 0);
  return c;
}

// Unit columns in general position, mutually orthogonal.
Matrix orthonormal_axes(arma::uword p, arma::uword k) {
  Matrix q, r;
  EXPECT_TRUE(arma::qr(q, r, Matrix(arma::randn(p, k))));
  return q.head_cols(k);
}

template <typename Exception>
std::string message_of(const Matrix& data, const Matrix& axes, const StringList& labels) {
  return rotation_checks::message_of<Exception>([&] { wexa::complete_rotation(data, axes, labels); });
}

TEST(CompleteRotation, NoNamedAxesIsTheSvdRotation) {
  arma::arma_rng::set_seed(11);
  const Matrix x = centred(arma::randn(30, 5));
  const RotationResult got = wexa::complete_rotation(x, Matrix(5, 0), {});
  const RotationResult svd = wexa::wexa_svd(x);
  EXPECT_TRUE(bitwise_equal(got.rotation, svd.rotation));
  EXPECT_TRUE(bitwise_equal(got.eigenvalues, svd.eigenvalues));
  EXPECT_EQ(got.column_names, svd.column_names);
}

// Full-rank data and one unit axis: the axis verbatim, then the first SVD
// axes of the deflated data exactly as the SVD gives them.
TEST(CompleteRotation, FillIsTheSvdOfTheParallelDeflation) {
  arma::arma_rng::set_seed(12);
  const Matrix x = centred(arma::randn(40, 3));
  const Matrix a = orthonormal_axes(3, 1);
  const RotationResult got = wexa::complete_rotation(x, a, {"GMR1"});
  const RotationResult svd = wexa::wexa_svd(Matrix(x - x * a * a.t()));
  EXPECT_TRUE(bitwise_equal(got.rotation.col(0), a));
  EXPECT_TRUE(bitwise_equal(got.rotation.cols(1, 2), svd.rotation.cols(0, 1)));
  EXPECT_EQ(got.eigenvalues(0), 0.0);
  EXPECT_EQ(got.eigenvalues(1), svd.eigenvalues(0));
  EXPECT_EQ(got.eigenvalues(2), svd.eigenvalues(1));
  EXPECT_EQ(got.column_names, (StringList{"GMR1", "SVD2", "SVD3"}));
  expect_orthonormal(got.rotation, 1e-12);
}

// Two orthonormal named axes: parallel deflation equals deflating one axis
// after the other.
TEST(CompleteRotation, ParallelDeflationMatchesSequentialForOrthonormalAxes) {
  arma::arma_rng::set_seed(13);
  const Matrix x = centred(arma::randn(60, 6));
  const Matrix a = orthonormal_axes(6, 2);
  const RotationResult got = wexa::complete_rotation(x, a, {"GMR1", "GMR2"});
  const Matrix sequential = wexa::deflate(wexa::deflate(x, a.col(0)), a.col(1));
  const RotationResult svd = wexa::wexa_svd(sequential);
  for (arma::uword j = 0; j < 4; ++j) {
    EXPECT_NEAR(got.eigenvalues(2 + j), svd.eigenvalues(j), 1e-12 * svd.eigenvalues(0));
    EXPECT_NEAR(std::abs(arma::dot(got.rotation.col(2 + j), svd.rotation.col(j))), 1.0, 1e-9);
  }
}

TEST(CompleteRotation, AsManyNamedAxesAsDimensions) {
  arma::arma_rng::set_seed(14);
  const Matrix x = arma::randn(10, 3);
  const Matrix a = orthonormal_axes(3, 3);
  const RotationResult got = wexa::complete_rotation(x, a, {"A", "B", "C"});
  EXPECT_TRUE(bitwise_equal(got.rotation, a));
  EXPECT_TRUE(bitwise_equal(got.eigenvalues, arma::zeros(3)));
  EXPECT_EQ(got.column_names, (StringList{"A", "B", "C"}));
}

// An all-zero column leaves a null space beyond the named axes; its SVD axes
// are re-orthogonalised, so the rotation stays orthonormal.
TEST(CompleteRotation, RankDeficientDataStaysOrthonormal) {
  arma::arma_rng::set_seed(15);
  for (const arma::uword n : {50u, 4u, 2u}) {
    Matrix x = centred(arma::randn(n, 6));
    x.col(3).zeros();
    x.col(5) = x.col(0) + x.col(1);
    Matrix a = arma::randn(6, 2);
    a.row(3).zeros();
    Matrix q, r;
    ASSERT_TRUE(arma::qr_econ(q, r, a));
    const RotationResult got = wexa::complete_rotation(x, q, {"GMR1", "GMR2"});
    EXPECT_TRUE(bitwise_equal(got.rotation.cols(0, 1), q)) << n;
    expect_orthonormal(got.rotation, 1e-12);
    EXPECT_TRUE(got.eigenvalues.is_finite());
    EXPECT_GE(got.eigenvalues.min(), 0.0);
  }
}

TEST(CompleteRotation, AllZeroDataGivesZeroEigenvaluesAndAnOrthonormalBasis) {
  const Matrix a = ColVec{1.0, 2.0, 2.0, 0.0} / 3.0;
  for (const arma::uword n : {0u, 1u, 7u}) {
    const RotationResult got = wexa::complete_rotation(Matrix(n, 4, arma::fill::zeros), a, {"GMR1"});
    EXPECT_TRUE(bitwise_equal(got.rotation.col(0), a));
    EXPECT_TRUE(bitwise_equal(got.eigenvalues, arma::zeros(4)));
    expect_orthonormal(got.rotation, 1e-12);
  }
}

// Non-orthogonal named axes are copied as they are; the null-space fill is
// still orthogonal to both of them.
TEST(CompleteRotation, NonOrthogonalNamedAxesAreKeptVerbatim) {
  arma::arma_rng::set_seed(16);
  Matrix x = centred(arma::randn(20, 5));
  x.cols(3, 4).zeros();
  const Matrix a = arma::normalise(Matrix{{1.0, 1.0}, {0.0, 1.0}, {0.0, 0.0}, {0.0, 0.0}, {0.0, 0.0}});
  const RotationResult got = wexa::complete_rotation(x, a, {"GMR1", "GMR2"});
  EXPECT_TRUE(bitwise_equal(got.rotation.cols(0, 1), a));
  // Columns 3 and 4 of the data are zero: the fill's null-space axes must be
  // orthogonal to the span of the named axes.
  const double threshold = 1e-14 * got.eigenvalues.max();
  for (arma::uword j = 2; j < 5; ++j) {
    if (got.eigenvalues(j) <= threshold) {
      EXPECT_LT(arma::abs(a.t() * got.rotation.col(j)).max(), 1e-12) << j;
    }
    EXPECT_NEAR(arma::norm(got.rotation.col(j)), 1.0, 1e-12);
  }
}

TEST(CompleteRotation, RepeatedNamedAxisAddsNothingToTheBasis) {
  arma::arma_rng::set_seed(17);
  Matrix x = arma::zeros(6, 4);
  const Matrix one = orthonormal_axes(4, 1);
  const Matrix a = arma::join_rows(one, one);
  const RotationResult got = wexa::complete_rotation(x, a, {"A", "B"});
  EXPECT_TRUE(bitwise_equal(got.rotation.cols(0, 1), a));
  const Matrix fill = got.rotation.cols(2, 3);
  expect_orthonormal(fill, 1e-12);
  EXPECT_LT(arma::abs(one.t() * fill).max(), 1e-12);
}

TEST(CompleteRotation, ErrorsInTheirOrder) {
  const Matrix x(5, 3, arma::fill::randn);
  // A wrong row count is reported before a wrong label count.
  EXPECT_EQ(message_of<std::runtime_error>(x, Matrix(2, 1, arma::fill::ones), {}),
            "complete_rotation: data.n_cols must equal named_axes.n_rows");
  EXPECT_EQ(message_of<std::runtime_error>(x, Matrix(3, 1, arma::fill::ones), {"A", "B"}),
            "complete_rotation: named_labels.size() must equal named_axes.n_cols");
  // Non-finite values surface through the SVD of the deflated data, for
  // every k (even k = p), and before the k > p bounds error.
  Matrix bad = x;
  bad(4, 2) = arma::datum::nan;
  const char* nan_message = "wexa_svd: input matrix must not contain NaN or Inf";
  EXPECT_EQ(message_of<std::invalid_argument>(bad, Matrix(3, 0), {}), nan_message);
  EXPECT_EQ(message_of<std::invalid_argument>(bad, Matrix(3, 3, arma::fill::eye), {"A", "B", "C"}), nan_message);
  Matrix bad_axes(3, 4, arma::fill::ones);
  bad_axes(0, 0) = arma::datum::inf;
  EXPECT_EQ(message_of<std::invalid_argument>(x, bad_axes, {"A", "B", "C", "D"}), nan_message);
  EXPECT_EQ(message_of<std::out_of_range>(x, Matrix(3, 4, arma::fill::ones), {"A", "B", "C", "D"}),
            "Mat::cols(): indices out of bounds or incorrectly used");
}

// Without units the deflated data are empty and carry nothing to the SVD's
// check; non-finite named axes are refused all the same.
TEST(CompleteRotation, NonFiniteNamedAxesAreRefusedForEveryUnitCount) {
  const double inf = arma::datum::inf;
  const Matrix axes_with[] = {Matrix(ColVec{inf, 0.0, 0.0}),
                              {{1.0, 0.0}, {0.0, -inf}, {0.0, 0.0}},
                              Matrix(ColVec{arma::datum::nan, 1.0, 0.0}),
                              {{inf, 0.0, 0.0}, {0.0, 1.0, 0.0}, {0.0, 0.0, 1.0}}};
  for (const Matrix& axes : axes_with) {
    StringList labels(axes.n_cols, "A");
    for (const arma::uword n : {0, 1, 5}) {
      EXPECT_EQ(message_of<std::invalid_argument>(Matrix(n, 3, arma::fill::ones), axes, labels),
                "wexa_svd: input matrix must not contain NaN or Inf")
          << n << "\n" << axes;
    }
  }
  // Finite axes and no units: the named axes verbatim, unit vectors after.
  const Matrix axis(ColVec{0.0, 1.0, 0.0});
  const RotationResult got = wexa::complete_rotation(Matrix(0, 3), axis, {"A"});
  EXPECT_TRUE(bitwise_equal(got.rotation.col(0), axis));
  expect_orthonormal(got.rotation, 1e-15);
}

}  // namespace

#include <gtest/gtest.h>

#include "rotation_checks.hpp"

#include "rotation/orthogonal_svd.hpp"

#include <stdexcept>
#include <string>

namespace {

using rotation_checks::bitwise_equal;
using rotation_checks::expect_orthonormal;
using wexa::ColVec;
using wexa::Matrix;
using wexa::RotationResult;
using wexa::StringList;

template <typename Exception>
std::string message_of(const Matrix& data, const Matrix& weights, const StringList& labels) {
  return rotation_checks::message_of<Exception>([&] { wexa::orthogonal_svd(data, weights, labels); });
}

TEST(OrthogonalSvd, NoNamedAxesIsTheSvdRotation) {
  arma::arma_rng::set_seed(21);
  const Matrix x = arma::randn(20, 4);
  const RotationResult got = wexa::orthogonal_svd(x, Matrix(4, 0), {});
  const RotationResult svd = wexa::wexa_svd(x);
  EXPECT_TRUE(bitwise_equal(got.rotation, svd.rotation));
  EXPECT_TRUE(bitwise_equal(got.eigenvalues, svd.eigenvalues));
  EXPECT_EQ(got.column_names, svd.column_names);
}

// The named block is Q of the full QR; the fill is Q's complement times the
// SVD rotation of the data expressed in that complement.
TEST(OrthogonalSvd, NamedBlockIsQAndFillIsTheSvdInTheComplement) {
  arma::arma_rng::set_seed(22);
  const Matrix x = arma::randn(50, 5);
  const Matrix weights = arma::randn(5, 2);
  const RotationResult got = wexa::orthogonal_svd(x, weights, {"A", "B"});
  Matrix q, r;
  ASSERT_TRUE(arma::qr(q, r, weights));
  const Matrix complement = q.cols(2, 4);
  const RotationResult fill = wexa::wexa_svd(Matrix(x * complement));
  EXPECT_TRUE(bitwise_equal(got.rotation.cols(0, 1), q.cols(0, 1)));
  EXPECT_TRUE(bitwise_equal(got.rotation.cols(2, 4), complement * fill.rotation));
  EXPECT_TRUE(bitwise_equal(got.eigenvalues, arma::join_cols(arma::vec(2, arma::fill::zeros), fill.eigenvalues)));
  EXPECT_EQ(got.column_names, (StringList{"A", "B", "SVD3", "SVD4", "SVD5"}));
  expect_orthonormal(got.rotation, 1e-12);
}

TEST(OrthogonalSvd, NegatedWeightsGiveTheSameResult) {
  arma::arma_rng::set_seed(23);
  const Matrix x = arma::randn(30, 4);
  Matrix weights = arma::randn(4, 2);
  const RotationResult one = wexa::orthogonal_svd(x, weights, {"A", "B"});
  weights.col(1) *= -1.0;
  const RotationResult other = wexa::orthogonal_svd(x, weights, {"A", "B"});
  EXPECT_TRUE(bitwise_equal(one.rotation, other.rotation));
  EXPECT_TRUE(bitwise_equal(one.eigenvalues, other.eigenvalues));
}

// Linearly dependent named columns are no error: the Householder process
// still returns an orthonormal named block.
TEST(OrthogonalSvd, DependentNamedColumnsStillGiveAnOrthonormalRotation) {
  arma::arma_rng::set_seed(24);
  const Matrix x = arma::randn(10, 4);
  const arma::vec a = arma::normalise(arma::vec{1.0, 2.0, 0.0, -1.0});
  const RotationResult got = wexa::orthogonal_svd(x, arma::join_rows(a, a), {"A", "B"});
  EXPECT_NEAR(std::abs(arma::dot(got.rotation.col(0), a)), 1.0, 1e-14);
  expect_orthonormal(got.rotation, 1e-12);
}

TEST(OrthogonalSvd, AsManyNamedAxesAsDimensionsMakesNoSvd) {
  Matrix x(3, 2, arma::fill::ones);
  x(0, 0) = arma::datum::nan;  // unused: no SVD runs, so nothing reports it
  const Matrix weights = {{2.0, 1.0}, {0.0, 3.0}};
  const RotationResult got = wexa::orthogonal_svd(x, weights, {"A", "B"});
  Matrix q, r;
  ASSERT_TRUE(arma::qr(q, r, weights));
  EXPECT_TRUE(bitwise_equal(got.rotation, q));
  EXPECT_TRUE(bitwise_equal(got.eigenvalues, arma::zeros(2)));
  EXPECT_EQ(got.column_names, (StringList{"A", "B"}));
}

TEST(OrthogonalSvd, ErrorsInTheirOrder) {
  const Matrix x(6, 3, arma::fill::randn);
  EXPECT_EQ(message_of<std::runtime_error>(x, Matrix(2, 1, arma::fill::ones), {}),
            "orthogonal_svd: data.n_cols must equal weights.n_rows");
  EXPECT_EQ(message_of<std::runtime_error>(x, Matrix(3, 1, arma::fill::ones), {}),
            "orthogonal_svd: named_labels.size() must equal weights.n_cols");
  EXPECT_EQ(message_of<std::out_of_range>(x, Matrix(3, 4, arma::fill::randn), {"A", "B", "C", "D"}),
            "Mat::cols(): indices out of bounds or incorrectly used");
  EXPECT_EQ(message_of<std::out_of_range>(Matrix(6, 0), Matrix(0, 1), {"A"}),
            "Mat::cols(): indices out of bounds or incorrectly used");
  const char* nan_message = "wexa_svd: input matrix must not contain NaN or Inf";
  Matrix bad = x;
  bad(5, 0) = arma::datum::inf;
  EXPECT_EQ(message_of<std::invalid_argument>(bad, Matrix(3, 0), {}), nan_message);
  EXPECT_EQ(message_of<std::invalid_argument>(bad, Matrix(3, 1, arma::fill::ones), {"A"}), nan_message);
  Matrix bad_weights(3, 1, arma::fill::ones);
  bad_weights(2, 0) = arma::datum::nan;
  EXPECT_EQ(message_of<std::invalid_argument>(x, bad_weights, {"A"}), nan_message);
}

// An infinite weight is refused however the QR would have treated it: next
// to finite entries (the named column would come back all NaN), alone in
// its column (the column would become a clean unit vector), in a later
// column, or negative.
TEST(OrthogonalSvd, InfiniteWeightsAreRefusedWhateverTheirColumn) {
  const Matrix x(6, 4, arma::fill::randn);
  const double inf = arma::datum::inf;
  const struct {
    Matrix weights;
    StringList labels;
  } cases[] = {
      {Matrix(ColVec{1.0, inf, 2.0, 0.5}), {"A"}},
      {Matrix(ColVec{0.0, inf, 0.0, 0.0}), {"A"}},
      {Matrix(ColVec{0.0, -inf, 0.0, 0.0}), {"A"}},
      {{{1.0, 0.0}, {0.0, 0.0}, {0.0, inf}, {0.0, 0.0}}, {"A", "B"}},
      {{{1.0, 0.0, 0.0}, {0.0, 1.0, 0.0}, {0.0, 0.0, -inf}, {0.0, 0.0, 0.0}}, {"A", "B", "C"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(message_of<std::invalid_argument>(x, c.weights, c.labels),
              "wexa_svd: input matrix must not contain NaN or Inf")
        << c.weights;
  }
  // Without units as well: the data are not what carries the check.
  EXPECT_EQ(message_of<std::invalid_argument>(Matrix(0, 4), cases[1].weights, {"A"}),
            "wexa_svd: input matrix must not contain NaN or Inf");
}

}  // namespace

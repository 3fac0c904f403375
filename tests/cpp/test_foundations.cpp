#include <gtest/gtest.h>

#include "foundations/empty_shapes.hpp"
#include "foundations/selection.hpp"
#include "test_support.hpp"

#include <stdexcept>
#include <string>

namespace {

using wexa::ColVec;
using wexa::IndexVec;
using wexa::Matrix;
using test_support::message_of;

TEST(Selection, SameRowsAndErrorsAsTheLibrary) {
  arma::arma_rng::set_seed(3);
  const Matrix m = arma::randn(30, 4);
  const IndexVec rows = {5, 0, 29, 5, 12, 3, 7, 8, 9, 10, 11, 13, 14, 15, 16, 17, 18, 19};
  EXPECT_TRUE(arma::approx_equal(wexa::select_rows(m, rows), Matrix(m.rows(rows)), "absdiff", 0.0));
  const ColVec v = m.col(1);
  EXPECT_TRUE(arma::approx_equal(wexa::select_entries(v, rows), ColVec(v.elem(rows)), "absdiff", 0.0));

  // The bad index last, after more rows than a matrix keeps in place: the
  // library itself would have filled, and lost, a heap block by then (the
  // leak checker of the sanitized build shows it, so it is not called here).
  IndexVec bad = rows;
  bad(bad.n_elem - 1) = 30;
  EXPECT_EQ(message_of<std::out_of_range>([&] { wexa::select_rows(m, bad); }), "Mat::elem(): index out of bounds");
  EXPECT_EQ(message_of<std::out_of_range>([&] { wexa::select_entries(v, bad); }), "Mat::elem(): index out of bounds");

  // Without columns nothing is read, so nothing is out of range.
  EXPECT_EQ(arma::size(wexa::select_rows(Matrix(3, 0), IndexVec{7, 1})), arma::size(2, 0));
}

TEST(EmptyShapes, TransposeAndColumnsOfMatricesWithoutEntries) {
  EXPECT_EQ(arma::size(wexa::transposed(Matrix(0, 5))), arma::size(5, 0));
  EXPECT_EQ(arma::size(wexa::transposed(Matrix(3, 0))), arma::size(0, 3));
  const Matrix m = {{1.0, 2.0}, {3.0, 4.0}, {5.0, 6.0}};
  EXPECT_TRUE(arma::approx_equal(wexa::transposed(m), Matrix(m.t()), "absdiff", 0.0));
  EXPECT_EQ(arma::size(wexa::column_copy(Matrix(0, 3), 2)), arma::size(0, 1));
  EXPECT_TRUE(arma::approx_equal(wexa::column_copy(m, 1), ColVec{2.0, 4.0, 6.0}, "absdiff", 0.0));
  EXPECT_EQ(message_of<std::out_of_range>([&] { wexa::column_copy(Matrix(0, 3), 3); }), "Mat::col(): index out of bounds");
}

}  // namespace

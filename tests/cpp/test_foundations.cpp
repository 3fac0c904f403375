/*
 * Holds the small matrix helpers to Armadillo's results and to its errors, in type and text. Row
 * selection, transposes, column norms and writes are run on ordinary matrices and on ones without
 * entries, where the index must still be checked although there is nothing to copy. The named
 * throwers are compared with errors that Armadillo raises on the spot, and the memory guard is
 * checked at both ends of its range.
 */
#include <gtest/gtest.h>

#include "foundations/empty_shapes.hpp"
#include "foundations/errors.hpp"
#include "foundations/memory.hpp"
#include "foundations/selection.hpp"
#include "test_support.hpp"

#include <cstdint>
#include <functional>
#include <limits>
#include <stdexcept>
#include <string>
#include <typeinfo>
#include <vector>

namespace {

using wexa::ColVec;
using wexa::IndexVec;
using wexa::Matrix;
using test_support::message_of;

TEST(Selection, SameRowsAndErrorsAsTheLibrary) {
  arma::arma_rng::set_seed(3);
  const Matrix m = arma::randn(30, 4);
  // Out of order and with row 5 twice, so the selection must keep the given order and repeat rows.
  const IndexVec rows = {5, 0, 29, 5, 12, 3, 7, 8, 9, 10, 11, 13, 14, 15, 16, 17, 18, 19};
  EXPECT_TRUE(arma::approx_equal(wexa::select_rows(m, rows), Matrix(m.rows(rows)), "absdiff", 0.0));
  const ColVec v = m.col(1);
  EXPECT_TRUE(arma::approx_equal(wexa::select_entries(v, rows), ColVec(v.elem(rows)), "absdiff", 0.0));

  // The bad index last, after more rows than a matrix keeps in place: the
  // library itself would have filled, and lost, a heap block by then (the
  // leak checker of the sanitized build shows it, so it is not called here).
  IndexVec bad = rows;
  // The matrix has rows 0 to 29, so 30 is the first index past the end.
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
  // An existing column of a matrix without rows is a 0 x 1 vector, not an error.
  EXPECT_EQ(arma::size(wexa::column_copy(Matrix(0, 3), 2)), arma::size(0, 1));
  EXPECT_TRUE(arma::approx_equal(wexa::column_copy(m, 1), ColVec{2.0, 4.0, 6.0}, "absdiff", 0.0));
  // Columns run from 0 to 2. Index 3 is refused even though no entry would be read.
  EXPECT_EQ(message_of<std::out_of_range>([&] { wexa::column_copy(Matrix(0, 3), 3); }), "Mat::col(): index out of bounds");
}

TEST(EmptyShapes, NormsAndWritesOfMatricesWithoutEntries) {
  EXPECT_EQ(wexa::column_norm(Matrix(0, 3), 2), 0.0);
  const Matrix m = {{3.0, 1.0}, {4.0, 1.0}};
  // Compared without tolerance: the helper must give the same double as Armadillo's norm, here for
  // the column (3, 4).
  EXPECT_EQ(wexa::column_norm(m, 0), arma::norm(m.col(0)));
  EXPECT_EQ(message_of<std::out_of_range>([&] { wexa::column_norm(Matrix(0, 3), 3); }),
            "Mat::col(): index out of bounds");

  Matrix no_rows(0, 3);
  // The index is valid and there is nothing to write, so both this call and the row write below
  // must simply return.
  wexa::set_column(no_rows, 2, ColVec());
  Matrix no_cols(3, 0);
  wexa::set_row(no_cols, 2, wexa::RowVec());
  EXPECT_EQ(message_of<std::out_of_range>([&] { wexa::set_column(no_rows, 3, ColVec()); }),
            "Mat::col(): index out of bounds");
  EXPECT_EQ(message_of<std::out_of_range>([&] { wexa::set_row(no_cols, 3, wexa::RowVec()); }),
            "Mat::row(): index out of bounds");
  Matrix full(2, 2, arma::fill::zeros);
  wexa::set_column(full, 1, ColVec{1.0, 2.0});
  wexa::set_row(full, 0, wexa::RowVec{5.0, 6.0});
  // The two writes overlap at row 0, column 1. The column write puts 1 there and the later row
  // write replaces it with 6, while the 2 below it stays.
  EXPECT_TRUE(arma::approx_equal(full, Matrix{{5.0, 6.0}, {0.0, 2.0}}, "absdiff", 0.0));
}

// Runs f and returns "<exception type name>|<message>".
std::string raised(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::exception& e) {
    // Caught by reference, so typeid names the type that was really thrown and a derived class is
    // told apart from its base.
    return std::string(typeid(e).name()) + "|" + e.what();
  }
  return "nothing";
}

// The core raises some of Armadillo's errors itself, before Armadillo would
// (see errors.hpp); they must stay the library's own, type and text.
TEST(Errors, NamedThrowersRaiseTheLibrarysOwnErrors) {
  const Matrix m(2, 3, arma::fill::zeros);
  const ColVec v(2, arma::fill::zeros);
  // Each pair sets a thrower beside an Armadillo expression that fails in the same way on the 2 x
  // 3 matrix or the vector of two. Armadillo evaluates many expressions lazily, so the results are
  // wrapped in Matrix or ColVec to force the work, and with it the error.
  const struct {
    std::function<void()> ours;
    std::function<void()> library;
  } cases[] = {
      {wexa::throw_column_out_of_bounds, [&] { (void)m.col(3); }},
      {wexa::throw_row_out_of_bounds, [&] { (void)m.row(2); }},
      {wexa::throw_element_out_of_bounds, [&] { const double e = m(2, 0); (void)e; }},
      {wexa::throw_selection_out_of_bounds, [&] { (void)ColVec(v.elem(IndexVec{2})); }},
      {wexa::throw_row_span_out_of_bounds, [&] { (void)Matrix(m.rows(1, 2)); }},
      {wexa::throw_empty_mean, [&] { const double e = arma::mean(ColVec()); (void)e; }},
      {[] { wexa::throw_incompatible_dimensions("matrix multiplication", 2, 3, 2, 3); },
       [&] { (void)Matrix(m * m); }},
  };
  for (const auto& c : cases) {
    const std::string library = raised(c.library);
    // Without this, two calls that both raised nothing would compare equal and pass.
    EXPECT_NE(library, "nothing");
    EXPECT_EQ(raised(c.ours), library);
  }
}

TEST(Memory, PhysicalMemoryBoundsRequests) {
  EXPECT_FALSE(wexa::exceeds_physical_memory(0));
  EXPECT_TRUE(wexa::exceeds_physical_memory(std::numeric_limits<std::uint64_t>::max()));
  EXPECT_NO_THROW(wexa::require_memory_for("op", 1000));
  const std::string refused = "op: the result needs more memory than this machine has";
  // The smaller count shows that the refusal does not depend on the largest 64-bit value alone.
  // The error must be catchable as std::bad_alloc and still carry the operation's name in its
  // text.
  for (const std::uint64_t n : {std::uint64_t{1} << 62, std::numeric_limits<std::uint64_t>::max()}) {
    EXPECT_EQ(message_of<std::bad_alloc>([n] { wexa::require_memory_for("op", n); }), refused) << n;
  }
  const Matrix fresh = wexa::matrix_for_overwrite(1000, 600);
  EXPECT_EQ(arma::size(fresh), arma::size(1000, 600));
  // A request without rows keeps its column count instead of collapsing to 0 x 0.
  EXPECT_EQ(wexa::matrix_for_overwrite(0, 7).n_cols, 7u);
}

}  // namespace

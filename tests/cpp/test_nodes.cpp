/*
 * Checks the node weights computed from line weights, and the node positions fitted from them,
 * against plain reimplementations in the tests and exact error texts. Each matrix of weights has
 * one row per unit; undirected input has one column per pair of codes and directed input one per
 * ordered pair, so the code count is derived from the column count. Comparisons are bit for bit
 * where the additions must happen in the same order, and up to rounding where several dimensions
 * are solved together. Tests that count or compare solver warnings capture stderr around the fit,
 * so any other fit that may warn has to stay outside that capture.
 */
#include <gtest/gtest.h>

#include "foundations/empty_shapes.hpp"
#include "nodes/directed_node_positions.hpp"
#include "nodes/node_positions.hpp"
#include "nodes/node_weights.hpp"
#include "test_support.hpp"

#include <stdexcept>
#include <string>

namespace {

using test_support::bitwise_equal;
using test_support::rounding_equal;
using test_support::message_of;

// The search restarts one character after each hit, so overlapping matches count too: "aa" occurs
// twice in "aaa".
std::size_t count_of(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// Without units no row is read, so any column count can be asked about; the
// code count stays exact far beyond the 32-bit range.
TEST(NodeWeights, CodeCountsFromHugeColumnCounts) {
  // The largest products still fit 64 bits: n * (n - 1) is 2^64 - 2^32. n * n would wrap to 0,
  // which is why the directed case below uses n - 1 codes.
  const arma::uword n = 4294967296ULL;  // 2^32 codes
  EXPECT_EQ(wexa::undirected_node_weights(arma::mat(0, n * (n - 1) / 2)).n_cols, n);
  // 70000 * 69999 is 4899930000, above 2^32 before it is halved; the ULL suffix keeps the product
  // in 64 bits.
  EXPECT_EQ(wexa::undirected_node_weights(arma::mat(0, 70000ULL * 69999 / 2)).n_cols, 70000u);
  EXPECT_EQ(wexa::directed_node_weights(arma::mat(0, (n - 1) * (n - 1)), 2.0).n_cols, n - 1);
  EXPECT_EQ(wexa::directed_node_weights(arma::mat(0, 0), 2.0).n_cols, 0u);
  EXPECT_EQ(wexa::undirected_node_weights(arma::mat(0, 0)).n_cols, 0u);
  EXPECT_EQ(wexa::undirected_node_weights(arma::mat(0, 1)).n_cols, 2u);

  // 2^64 - 1 is the largest 64-bit count and fits neither layout. With zero rows the matrix has no
  // elements, so nothing of that size is allocated.
  EXPECT_EQ(message_of<std::invalid_argument>([] { wexa::undirected_node_weights(arma::mat(0, 18446744073709551615ULL)); }),
            "undirected_node_weights: line_weights has 18446744073709551615 columns; the undirected layout needs "
            "choose(n_codes, 2) columns");
  // The two escaped bytes are the UTF-8 form of a superscript two, so the expected text does not
  // depend on the encoding of the source.
  EXPECT_EQ(message_of<std::invalid_argument>([] { wexa::directed_node_weights(arma::mat(0, 18446744073709551615ULL), 1.0); }),
            "directed_node_weights: line_weights has 18446744073709551615 columns; the directed layout needs "
            "n_codes\xC2\xB2 columns");
}

// The loop has to start at 2. For one code the undirected layout has 0 columns, which is read as
// no codes, and one column more is the valid layout of two codes, so the throw expected below
// would not come.
TEST(NodeWeights, EveryUndirectedAndDirectedCountBelowAThousandCodes) {
  for (arma::uword n = 2; n < 1000; ++n) {
    ASSERT_EQ(wexa::undirected_node_weights(arma::mat(0, n * (n - 1) / 2)).n_cols, n);
    ASSERT_EQ(wexa::directed_node_weights(arma::mat(0, n * n), 0.0).n_cols, n);
    ASSERT_THROW(wexa::undirected_node_weights(arma::mat(0, n * (n - 1) / 2 + 1)), std::invalid_argument);
    ASSERT_THROW(wexa::directed_node_weights(arma::mat(0, n * n + 1), 0.0), std::invalid_argument);
  }
}

// Rows are divided by the sum of their absolute values, but by no less than 0.0001. The second row
// sums to 0.00004, so the floor applies and gives about 0.3 and -0.1; the third sums to 4 and
// gives 0.75 and -0.25. The zero row stays zero instead of becoming 0/0.
TEST(NodeWeights, NormalisationFloorAndNonFiniteRows) {
  arma::mat w = {{0.0, 0.0}, {0.00003, -0.00001}, {3.0, -1.0}, {arma::datum::nan, 1.0}};
  wexa::l1_normalise_rows(w);
  EXPECT_TRUE(bitwise_equal(w.row(0), arma::rowvec({0.0, 0.0})));
  EXPECT_EQ(w(1, 0), 0.00003 / 0.0001);
  EXPECT_EQ(w(1, 1), -0.00001 / 0.0001);
  EXPECT_EQ(w(2, 0), 0.75);
  EXPECT_EQ(w(2, 1), -0.25);
  // This asks for at least one NaN in the row, not for both entries to be NaN.
  EXPECT_TRUE(w.row(3).has_nan() && !w.row(3).is_finite());
}

// Blocks of units must not change a single bit: every entry is the same
// sequence of additions as a plain per-unit walk of the layout.
TEST(NodeWeights, MatchPlainPerUnitWalkBitForBit) {
  arma::arma_rng::set_seed(11);
  // The row count 3001 is odd, so blocks of any even size leave a partial block at the end.
  // Subtracting 0.3 makes some undirected weights negative, so signed and absolute sums differ.
  const arma::uword n_codes = 9;
  const arma::mat undirected = arma::randu(3001, n_codes * (n_codes - 1) / 2) - 0.3;
  const arma::mat directed = arma::randu(3001, n_codes * n_codes);
  arma::mat want_u(undirected.n_rows, n_codes, arma::fill::zeros);
  arma::mat want_d(directed.n_rows, n_codes, arma::fill::zeros);
  for (arma::uword r = 0; r < undirected.n_rows; ++r) {
    arma::uword k = 0;
    // The pairs run (0,1), (0,2), (1,2), (0,3) and so on: column b * (b - 1) / 2 + a holds the
    // pair a < b, so (1,3) is column 4. Half of the weight goes to each code.
    for (arma::uword b = 1; b < n_codes; ++b) {
      for (arma::uword a = 0; a < b; ++a, ++k) {
        want_u(r, b) += 0.5 * undirected(r, k);
        want_u(r, a) += 0.5 * undirected(r, k);
      }
    }
    arma::uword j = 0;
    // Column p * n_codes + g holds the pair (p, g), so with 9 codes (1,2) is column 11. A code
    // paired with itself is added once, scaled by 1.5, while any other pair gives its full weight
    // to both codes.
    for (arma::uword p = 0; p < n_codes; ++p) {
      for (arma::uword g = 0; g < n_codes; ++g, ++j) {
        if (p == g) {
          want_d(r, p) += 1.5 * directed(r, j);
        } else {
          want_d(r, p) += directed(r, j);
          want_d(r, g) += directed(r, j);
        }
      }
    }
  }
  // The sum runs over the codes in ascending order and each entry is divided by it directly.
  // Another order, or multiplying by a reciprocal, could round differently and break the bitwise
  // comparison.
  for (arma::mat* m : {&want_u, &want_d}) {
    for (arma::uword r = 0; r < m->n_rows; ++r) {
      double s = 0.0;
      for (arma::uword c = 0; c < n_codes; ++c) s += std::abs((*m)(r, c));
      for (arma::uword c = 0; c < n_codes; ++c) (*m)(r, c) /= std::max(s, 0.0001);
    }
  }
  EXPECT_TRUE(bitwise_equal(wexa::undirected_node_weights(undirected), want_u));
  EXPECT_TRUE(bitwise_equal(wexa::directed_node_weights(directed, 1.5), want_d));
}

// A row-major buffer (units contiguous, as numpy holds them) and a Matrix go
// through the same operation; the layout must change no bit, and the finite
// answer of the pass must see every value: full and partial blocks, and the
// columns past the last group of four.
TEST(NodeWeights, BothLayoutsGiveTheSameBitsAndTheSameFiniteAnswer) {
  arma::arma_rng::set_seed(12);
  // These code counts give 1, 3 and 36 undirected and 4, 9 and 81 directed columns, so column
  // counts with and without a remainder after groups of four are met.
  for (const arma::uword n_codes : {2u, 3u, 9u}) {
    const arma::uword m_undirected = n_codes * (n_codes - 1) / 2;
    for (const arma::uword n_units : {5u, 16u, 21u}) {
      for (const bool directed : {false, true}) {
        const arma::uword m = directed ? n_codes * n_codes : m_undirected;
        arma::mat lw = arma::randu(n_units, m) - 0.2;
        // Each column gets two random codes from 0 to n_codes - 1, so pairs may repeat and a code
        // may be paired with itself.
        const wexa::ConnectionKey key{arma::randi<wexa::IndexVec>(m, arma::distr_param(0, int(n_codes) - 1)),
                                      arma::randi<wexa::IndexVec>(m, arma::distr_param(0, int(n_codes) - 1))};
        auto weigh = [&](const wexa::LineWeights& view, bool* finite) {
          return directed ? wexa::directed_node_weights(view, 1.5, finite) : wexa::undirected_node_weights(view, finite);
        };
        for (const bool poisoned : {false, true}) {
          // The positions count along the units: the first value, the last one and one in the
          // middle. With 5 units and 3 columns they are 0, 14 and 7, that is (0,0), (4,2) and
          // (2,1).
          for (const arma::uword at : {arma::uword{0}, n_units * m - 1, (n_units / 2) * m + m / 2}) {
            arma::mat with = lw;
            if (poisoned) with(at / m, at % m) = arma::datum::nan;
            const arma::mat units = with.t();
            // Both flags start as the opposite of the expected answer, so a call that never writes
            // its flag fails the test.
            bool finite_rows = !poisoned, finite_columns = !poisoned;
            const arma::mat by_columns = weigh(with, &finite_columns);
            const arma::mat by_rows = weigh(wexa::units_in_columns(units), &finite_rows);
            EXPECT_TRUE(bitwise_equal(by_rows, by_columns)) << n_codes << " " << n_units << " " << directed;
            EXPECT_EQ(finite_rows, !poisoned);
            EXPECT_EQ(finite_columns, !poisoned);
            EXPECT_TRUE(bitwise_equal(wexa::node_weights_by_key(wexa::units_in_columns(units), key, n_codes, 0.5),
                                      wexa::node_weights_by_key(with, key, n_codes, 0.5)));
            // Units stored in columns: the same bits, transposed.
            const auto in_columns = wexa::UnitLayout::in_columns;
            // The null pointer asks for no finite answer; the weights must come out the same
            // without it.
            const arma::mat stored_t = directed ? wexa::directed_node_weights(with, 1.5, nullptr, in_columns)
                                                : wexa::undirected_node_weights(with, nullptr, in_columns);
            EXPECT_TRUE(bitwise_equal(stored_t, by_columns.t()));
            EXPECT_TRUE(bitwise_equal(wexa::node_weights_by_key(wexa::units_in_columns(units), key, n_codes, 0.5,
                                                                nullptr, in_columns),
                                      wexa::node_weights_by_key(with, key, n_codes, 0.5).t()));
          }
        }
      }
    }
  }
}

// The fit is one product W^T p_i and one Armadillo solve per dimension on
// the normal equations, as written here. The module forms all right-hand
// sides in one product and solves them together, which rounds differently.
arma::mat literal_transposed_nodes(const arma::mat& w, const arma::mat& points, arma::uword num_dims) {
  // One row per dimension and one column per code, the transpose of the nodes that
  // fit_node_positions returns.
  arma::mat p(num_dims, w.n_cols, arma::fill::zeros);
  const arma::mat m = w.t() * w;
  for (arma::uword i = 0; i < num_dims; ++i) {
    const arma::vec b = w.t() * points.col(i);
    // The fast option skips the solver's refinement and its estimate of solution quality. A
    // different option could change the last bits, and the singular fits are compared with this
    // result bit for bit.
    const arma::vec x = arma::solve(m, b, arma::solve_opts::fast);
    p.row(i) = x.t();
  }
  return p;
}

TEST(FitNodePositions, EqualsOneFastSolvePerDimensionUpToRounding) {
  arma::arma_rng::set_seed(5);
  for (const arma::uword n_codes : {3u, 12u, 20u, 40u}) {
    arma::mat w = arma::randu(200, n_codes);
    wexa::l1_normalise_rows(w);
    const arma::mat points = arma::randn(200, 7);
    // Only 6 of the 7 point columns are fitted, yet the returned points must still hold all 7.
    const wexa::NodePositions r = wexa::fit_node_positions(w, points, 6);
    const arma::mat p = literal_transposed_nodes(w, points, 6);
    EXPECT_TRUE(rounding_equal(r.nodes, p.t())) << n_codes;
    EXPECT_TRUE(rounding_equal(r.centroids, w * p.t())) << n_codes;
    EXPECT_TRUE(bitwise_equal(r.weights, w));
    EXPECT_TRUE(bitwise_equal(r.points, points));
  }
}

TEST(FitNodePositions, SingularSystemFallsBackWithOneWarningPerDimension) {
  arma::arma_rng::set_seed(6);
  arma::mat w = arma::randu(50, 6);
  // A code without weight puts a zero row and column into W^T W, which makes the system exactly
  // singular. The approximate solution then places that code at zero in each dimension.
  w.col(4).zeros();
  wexa::l1_normalise_rows(w);
  const arma::mat points = arma::randn(50, 3);
  testing::internal::CaptureStderr();
  const wexa::NodePositions r = wexa::fit_node_positions(w, points, 3);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(count_of(err, "solve(): system is singular; attempting approx solution"), 3u);
  EXPECT_TRUE(arma::all(r.nodes.row(4) == 0.0));
  // The reference solves the same singular system and warns as well, so it is called only after
  // the capture has ended and its warnings are not counted.
  EXPECT_TRUE(bitwise_equal(r.nodes, literal_transposed_nodes(w, points, 3).t()));
}

TEST(FitNodePositions, ErrorsComeFromTheLibraryAtTheFirstDimensionThatMeetsThem) {
  const arma::mat w(4, 3, arma::fill::ones);
  // The points have two columns and three dimensions are asked for, so the failure comes at the
  // third. In the next line the row counts 4 and 5 disagree, which fails in the product W^T p.
  EXPECT_THROW(wexa::fit_node_positions(w, arma::mat(4, 2, arma::fill::ones), 3), std::out_of_range);
  EXPECT_THROW(wexa::fit_node_positions(w, arma::mat(5, 2, arma::fill::ones), 1), std::logic_error);
  EXPECT_EQ(message_of<std::invalid_argument>([&] { wexa::fit_node_positions(w, w, -1); }),
            "fit_node_positions: num_dims must be >= 0");
}

// The fit on transposes is the fit read and written transposed: equal up to
// rounding where all dimensions are solved at once, and the same bits and
// warnings where it hands a fit with fewer units than codes, or a singular
// one, to the dimension-by-dimension solve.
TEST(FitTransposedNodePositions, IsTheFitOfTheTransposes) {
  arma::arma_rng::set_seed(7);
  struct Fit {
    arma::uword n_units, n_codes, n_dims;
    int num_dims;
    bool singular;
  };
  // The cases cover ordinary fits, a zeroed code, no units, fewer units than codes, and zero
  // dimensions. A singular case needs at least 5 codes, because column 4 is the one cleared.
  for (const Fit f : {Fit{200, 3, 7, 6, false}, Fit{200, 20, 7, 7, false}, Fit{50, 6, 3, 3, true},
                      Fit{0, 4, 2, 2, false}, Fit{3, 6, 2, 2, false}, Fit{30, 4, 2, 0, false}}) {
    arma::mat w = arma::randu(f.n_units, f.n_codes);
    if (f.singular) w.col(4).zeros();
    wexa::l1_normalise_rows(w);
    const arma::mat points = arma::randn(f.n_units, f.n_dims);
    testing::internal::CaptureStderr();
    const wexa::NodePositions want = wexa::fit_node_positions(w, points, f.num_dims);
    const std::string want_err = testing::internal::GetCapturedStderr();
    testing::internal::CaptureStderr();
    // The empty-safe transpose: some fits here have no units or no dimensions.
    const arma::mat w_t = wexa::transposed(w), points_t = wexa::transposed(points);
    const wexa::TransposedNodePositions got = wexa::fit_transposed_node_positions(w_t, points_t, f.num_dims);
    // The captured texts are compared whole, so the number of warnings and their order must agree
    // as well as their wording.
    EXPECT_EQ(testing::internal::GetCapturedStderr(), want_err) << f.n_units;
    // With fewer units than codes, W^T W cannot have full rank: 3 units and 6 codes give a 6 x 6
    // matrix of rank 3 at most.
    const bool handed_over = f.singular || f.n_units < f.n_codes;
    const arma::mat want_nodes = wexa::transposed(want.nodes);
    EXPECT_TRUE(handed_over ? bitwise_equal(got.nodes, want_nodes) : rounding_equal(got.nodes, want_nodes))
        << f.n_units << " " << f.n_codes;
    // The centroids are compared up to rounding in all cases, even where the nodes must agree bit
    // for bit.
    EXPECT_TRUE(rounding_equal(got.centroids, wexa::transposed(want.centroids))) << f.n_units << " " << f.n_codes;
    EXPECT_TRUE(bitwise_equal(got.weights, w_t));
    EXPECT_TRUE(bitwise_equal(got.points, points_t));
  }
}

TEST(FitTransposedNodePositions, SameErrorsAsTheFit) {
  const arma::mat w(4, 3, arma::fill::ones);
  arma::mat singular = arma::randu(6, 3);
  singular.col(1).zeros();
  const arma::mat points(4, 2, arma::fill::ones);
  const arma::mat other_rows(5, 2, arma::fill::ones);
  const arma::mat six_rows = arma::randn(6, 2);
  EXPECT_EQ(message_of<std::out_of_range>([&] { wexa::fit_transposed_node_positions(w.t(), points.t(), 3); }),
            message_of<std::out_of_range>([&] { wexa::fit_node_positions(w, points, 3); }));
  // A 0 x 4 matrix is the transpose of 4 units without dimensions, so asking for one dimension
  // already fails at the first.
  EXPECT_EQ(message_of<std::out_of_range>([&] { wexa::fit_transposed_node_positions(w.t(), arma::mat(0, 4), 1); }),
            message_of<std::out_of_range>([&] { wexa::fit_node_positions(w, arma::mat(4, 0), 1); }));
  EXPECT_EQ(message_of<std::logic_error>([&] { wexa::fit_transposed_node_positions(w.t(), other_rows.t(), 1); }),
            message_of<std::logic_error>([&] { wexa::fit_node_positions(w, other_rows, 1); }));
  testing::internal::CaptureStderr();
  // Two dimensions are solved, each with its warning, before the third finds no points. The count
  // of 2 below shows that the error does not come before the solves.
  EXPECT_EQ(message_of<std::out_of_range>([&] { wexa::fit_transposed_node_positions(singular.t(), six_rows.t(), 3); }),
            "Mat::col(): index out of bounds");
  EXPECT_EQ(count_of(testing::internal::GetCapturedStderr(), "solve(): system is singular; attempting approx solution"),
            2u);
  // The message names fit_node_positions although the transposed fit was called; both report a
  // negative count with the same text.
  EXPECT_EQ(message_of<std::invalid_argument>([&] { wexa::fit_transposed_node_positions(w, w, -1); }),
            "fit_node_positions: num_dims must be >= 0");
}

TEST(NodePositions, CoreFiniteChecksComeFirst) {
  arma::mat lw(4, 3, arma::fill::ones);
  arma::mat points(4, 2, arma::fill::ones);
  // The infinity is the last element in storage order, so a check that stops early would miss it.
  points(3, 1) = arma::datum::inf;
  const arma::mat points_t = wexa::transposed(points);
  EXPECT_EQ(message_of<std::invalid_argument>([&] { wexa::transposed_node_positions(lw, points_t, -1); }),
            "node_positions: input matrices must not contain NaN or Inf");
  // Several arguments are bad at once: 5 columns are no square number, and the dimension count is
  // negative. The message about NaN or Inf must win.
  EXPECT_EQ(message_of<std::invalid_argument>([&] { wexa::directed_node_positions(arma::mat(4, 5), points, -1, true, -1.0); }),
            "directed_node_positions: input matrices must not contain NaN or Inf");
}

// The paired fit raises the size error itself, before forming the pairs x
// num_dims matrix; it must read exactly as Armadillo's own.
TEST(DirectedNodePositions, PairedPointsOfAnotherWidthFailWithArmadillosSizeError) {
  std::string want;
  try {
    arma::mat d(3, 2, arma::fill::zeros);
    // Writing three values into a row of width two makes Armadillo produce the text itself, so the
    // expected message follows the library in use rather than a copied string.
    d.row(1) = arma::rowvec(3, arma::fill::ones);
  } catch (const std::logic_error& e) {
    want = e.what();
  }
  // An empty text would mean that the assignment threw nothing, which leaves no message to compare
  // with.
  ASSERT_FALSE(want.empty());
  try {
    // The row counts agree and 4 columns are a valid layout for two codes, so only the width of 3
    // against 2 dimensions is wrong. The fits above accept spare point columns; this one does not.
    wexa::directed_node_positions(arma::mat(6, 4, arma::fill::ones), arma::mat(6, 3, arma::fill::ones), 2, true, 2.0);
    FAIL() << "expected std::logic_error";
  } catch (const std::logic_error& e) {
    EXPECT_EQ(std::string(e.what()), want);
  }
}

}  // namespace

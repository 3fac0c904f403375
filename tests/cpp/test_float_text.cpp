/*
 * Checks the exact text produced for doubles, first one value at a time and then as
 * comma-separated lines. The line tests join the returned parts in order, so only the whole text
 * counts and not where it was split. The large test builds its expected text from the single-value
 * writer, so it relies on the boundary cases checked before it.
 */
#include <gtest/gtest.h>

#include "text/float_text.hpp"

#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

// The whole text of float_lines_parts.
std::string lines_text(const double* values, std::size_t rows, std::size_t cols,
                       const std::vector<std::string>& prefixes) {
  std::string text;
  for (const auto& part : wexa::float_lines_parts(values, rows, cols, prefixes)) text.append(part.data(), part.size());
  return text;
}

std::string repr_of(double value) {
  char out[wexa::kFloatReprMax];
  // The returned length bounds the string, so the buffer needs no terminating zero.
  return std::string(out, wexa::write_float_repr(value, out));
}

TEST(FloatText, WritesReprAtEveryNotationBoundary) {
  // Fixed notation holds from 1e-4 up to just below 1e16; the neighbours on either side pin both
  // switches.
  const std::vector<std::pair<double, std::string>> cases = {
      {0.0, "0.0"}, {-0.0, "-0.0"}, {1.0, "1.0"}, {0.1, "0.1"}, {1e-4, "0.0001"}, {1e-5, "1e-05"},
      {9.999999999999999e-05, "9.999999999999999e-05"}, {9999999999999998.0, "9999999999999998.0"},
      {1e16, "1e+16"}, {1.5e300, "1.5e+300"}, {5e-324, "5e-324"},
      {-2.2250738585072014e-308, "-2.2250738585072014e-308"}, {123.456, "123.456"},
      {std::numeric_limits<double>::infinity(), "inf"}, {-std::numeric_limits<double>::infinity(), "-inf"},
      {std::nan(""), "nan"}};
  for (const auto& [value, text] : cases) EXPECT_EQ(repr_of(value), text) << text;
}

TEST(FloatText, LinesLeaveNaNEmptyAfterTheirPrefixes) {
  const std::vector<double> values = {1.0, std::nan(""), -0.5, 2.0, 3.0, 1e20};
  EXPECT_EQ(lines_text(values.data(), 2, 3, {}), "1.0,,-0.5\n2.0,3.0,1e+20\n");
  EXPECT_EQ(lines_text(values.data(), 2, 3, {"a,", "\"b,c\","}),
            "a,1.0,,-0.5\n\"b,c\",2.0,3.0,1e+20\n");
  EXPECT_EQ(lines_text(values.data(), 0, 3, {}), "");
  // An empty prefix list means no prefixes, but one prefix for two rows is refused.
  EXPECT_THROW(lines_text(values.data(), 2, 3, {"a,"}), std::invalid_argument);
}

TEST(FloatText, ManyRowsSplitOverThreadsGiveTheSameText) {
  const std::size_t rows = 100000, cols = 3;
  std::vector<double> values(rows * cols);
  for (std::size_t i = 0; i < values.size(); ++i) {
    // Seven and three share no factor, so NaN visits each column: indices 0, 7 and 14 fall in
    // columns 0, 1 and 2.
    values[i] = i % 7 == 0 ? std::nan("") : std::ldexp(1.0 + i, -20) * (i % 2 ? 1 : -1);
  }
  std::vector<std::string> prefixes;
  std::string expected;
  for (std::size_t r = 0; r < rows; ++r) {
    // Numbered prefixes make a lost or reordered row show up in the comparison.
    prefixes.push_back("r" + std::to_string(r) + ",");
    expected += prefixes.back();
    for (std::size_t c = 0; c < cols; ++c) {
      if (c > 0) expected += ',';
      const double v = values[r * cols + c];
      if (!std::isnan(v)) expected += repr_of(v);
    }
    expected += '\n';
  }
  EXPECT_EQ(lines_text(values.data(), rows, cols, prefixes), expected);
}

TEST(FloatText, RefusesATextLongerThanMemory) {
  const double one = 1.0;
  // The element count overflows size_t and only one double exists, so the throw has to come before
  // the values are read.
  EXPECT_THROW(lines_text(&one, std::numeric_limits<std::size_t>::max() / 8, 1000, {}),
               std::length_error);
}

}  // namespace

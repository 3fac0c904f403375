#include <gtest/gtest.h>

#include "text/float_text.hpp"

#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

std::string repr_of(double value) {
  char out[wexa::kFloatReprMax];
  return std::string(out, wexa::write_float_repr(value, out));
}

TEST(FloatText, WritesReprAtEveryNotationBoundary) {
  const std::vector<std::pair<double, std::string>> cases = {
      {0.0, "0.0"}, {-0.0, "-0.0"}, {1.0, "1.0"}, {0.1, "0.1"}, {1e-4, "0.0001"}, {1e-5, "1e-05"},
      {9.999999999999999e-05, "9.999999999999999e-05"}, {9999999999999998.0, "9999999999999998.0"},
      {1e16, "1e+16"}, {1.5e300, "1.5e+300"}, {5e-324, "5e-324"},
      {-2.2250738585072014e-308, "-2.2250738585072014e-308"}, {123.456, "123.456"},
      {std::numeric_limits<double>::infinity(), "inf"}, {-std::numeric_limits<double>::infinity(), "-inf"},
      {std::nan(""), "nan"}};
  for (const auto& [value, text] : cases) EXPECT_EQ(repr_of(value), text) << text;
}

TEST(FloatText, RowsLeaveNaNEmptyAndRecordWhereEachEnds) {
  const std::vector<double> values = {1.0, std::nan(""), -0.5, 2.0, 3.0, 1e20};
  std::vector<std::size_t> ends;
  const std::string text = wexa::float_rows_text(values.data(), 2, 3, ends);
  EXPECT_EQ(text, "1.0,,-0.52.0,3.0,1e+20");
  EXPECT_EQ(ends, (std::vector<std::size_t>{9, 22}));
  EXPECT_EQ(wexa::float_rows_text(values.data(), 0, 3, ends), "");
  EXPECT_TRUE(ends.empty());
}

TEST(FloatText, ManyRowsSplitOverThreadsGiveTheSameText) {
  const std::size_t rows = 100000, cols = 3;
  std::vector<double> values(rows * cols);
  for (std::size_t i = 0; i < values.size(); ++i) {
    values[i] = i % 7 == 0 ? std::nan("") : std::ldexp(1.0 + i, -20) * (i % 2 ? 1 : -1);
  }
  std::vector<std::size_t> ends;
  const std::string text = wexa::float_rows_text(values.data(), rows, cols, ends);
  std::string expected;
  for (std::size_t r = 0; r < rows; ++r) {
    for (std::size_t c = 0; c < cols; ++c) {
      if (c > 0) expected += ',';
      const double v = values[r * cols + c];
      if (!std::isnan(v)) expected += repr_of(v);
    }
    ASSERT_EQ(ends[r], expected.size()) << r;
  }
  EXPECT_EQ(text, expected);
}

TEST(FloatText, RefusesATextLongerThanMemory) {
  std::vector<std::size_t> ends;
  const double one = 1.0;
  EXPECT_THROW(wexa::float_rows_text(&one, std::numeric_limits<std::size_t>::max() / 8, 1000, ends),
               std::length_error);
}

}  // namespace

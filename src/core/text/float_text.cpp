#include "text/float_text.hpp"

#include "foundations/memory.hpp"
#include "foundations/parallel.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <iterator>
#include <limits>
#include <map>
#include <mutex>
#include <stdexcept>

namespace wexa {

namespace {

// Python switches to the exponent form outside 1e-4 <= |x| < 1e16, counted
// on the position of the decimal point after the first digit.
constexpr int kFirstPositionalExponent = -4;
constexpr int kLastPositionalExponent = 15;
// Fields formatted by one thread at the least: below that a thread costs
// more than it saves.
constexpr std::size_t kRowsFieldsPerRange = 1 << 16;

struct ShortestDigits {
  char digits[kFloatReprMax];
  int count = 0;
  int exponent = 0;  // value = d.ddd x 10^exponent
};

// The shortest round-trip digits come from std::to_chars' scientific form,
// which picks the digits closest to the value among the shortest, as
// Python's own conversion does.
ShortestDigits shortest_digits(double magnitude) {
  char text[kFloatReprMax];
  const auto result = std::to_chars(text, text + sizeof text, magnitude, std::chars_format::scientific);
  ShortestDigits d;
  const char* p = text;
  for (; p < result.ptr && *p != 'e'; ++p) {
    if (*p != '.') d.digits[d.count++] = *p;
  }
  int exponent = 0;
  std::from_chars(p + 1 + (p[1] == '+'), result.ptr, exponent);
  d.exponent = exponent;
  return d;
}

std::size_t write_exponent_form(const ShortestDigits& d, char* out) {
  std::size_t n = 0;
  out[n++] = d.digits[0];
  if (d.count > 1) {
    out[n++] = '.';
    std::memcpy(out + n, d.digits + 1, d.count - 1);
    n += d.count - 1;
  }
  out[n++] = 'e';
  out[n++] = d.exponent < 0 ? '-' : '+';
  const int magnitude = d.exponent < 0 ? -d.exponent : d.exponent;
  if (magnitude < 10) out[n++] = '0';
  const auto end = std::to_chars(out + n, out + kFloatReprMax, magnitude);
  return static_cast<std::size_t>(end.ptr - out);
}

std::size_t write_positional_form(const ShortestDigits& d, char* out) {
  std::size_t n = 0;
  const int before_point = d.exponent + 1;  // digits left of the point
  if (before_point <= 0) {
    out[n++] = '0';
    out[n++] = '.';
    for (int k = 0; k < -before_point; ++k) out[n++] = '0';
    std::memcpy(out + n, d.digits, d.count);
    return n + d.count;
  }
  if (before_point < d.count) {
    std::memcpy(out, d.digits, before_point);
    n = before_point;
    out[n++] = '.';
    std::memcpy(out + n, d.digits + before_point, d.count - before_point);
    return n + d.count - before_point;
  }
  std::memcpy(out, d.digits, d.count);
  n = d.count;
  for (int k = d.count; k < before_point; ++k) out[n++] = '0';
  out[n++] = '.';
  out[n++] = '0';
  return n;
}

}  // namespace

std::size_t write_float_repr(double value, char* out) {
  if (std::isnan(value)) {
    std::memcpy(out, "nan", 3);
    return 3;
  }
  std::size_t n = 0;
  if (std::signbit(value)) out[n++] = '-';
  const double magnitude = std::fabs(value);
  if (std::isinf(magnitude)) {
    std::memcpy(out + n, "inf", 3);
    return n + 3;
  }
  const ShortestDigits d = shortest_digits(magnitude);
  const bool positional = d.exponent >= kFirstPositionalExponent && d.exponent <= kLastPositionalExponent;
  return n + (positional ? write_positional_form(d, out + n) : write_exponent_form(d, out + n));
}

std::vector<OverwriteVector<char>> float_lines_parts(const double* values, std::size_t n_rows, std::size_t n_cols,
                                                     const std::vector<std::string>& prefixes) {
  if (!prefixes.empty() && prefixes.size() != n_rows) {
    throw std::invalid_argument("float_lines_parts: one prefix per row, or none");
  }
  // Each field takes at most kFloatReprMax characters and a comma; each
  // prefix is already in memory.
  const std::size_t limit = std::numeric_limits<std::size_t>::max() / (2 * (kFloatReprMax + 1));
  if (n_rows > 0 && n_cols + 1 > limit / n_rows) {
    throw std::length_error("float_lines_parts: the text would be too long");
  }
  // Ranges of rows are formatted on the available cores, each into its own
  // part, kept in row order: the same bytes whatever the split. A part has
  // room for its longest text from the start, so nothing is moved as it
  // grows; the room it does not use is never touched.
  std::mutex guard;
  std::map<std::uint64_t, OverwriteVector<char>> parts;
  parallel_ranges(n_rows, std::max<std::size_t>(1, kRowsFieldsPerRange / std::max<std::size_t>(n_cols, 1)),
                  [&](std::uint64_t begin, std::uint64_t end) {
                    std::size_t room = (end - begin) * (n_cols * (kFloatReprMax + 1) + 1);
                    if (!prefixes.empty()) {
                      for (std::uint64_t r = begin; r < end; ++r) room += prefixes[r].size();
                    }
                    OverwriteVector<char> text(room);
                    char* at = text.data();
                    for (std::uint64_t r = begin; r < end; ++r) {
                      if (!prefixes.empty()) {
                        std::memcpy(at, prefixes[r].data(), prefixes[r].size());
                        at += prefixes[r].size();
                      }
                      const double* row = values + r * n_cols;
                      for (std::size_t c = 0; c < n_cols; ++c) {
                        if (c > 0) *at++ = ',';
                        if (!std::isnan(row[c])) at += write_float_repr(row[c], at);
                      }
                      *at++ = '\n';
                    }
                    text.resize(static_cast<std::size_t>(at - text.data()));
                    const std::lock_guard<std::mutex> lock(guard);
                    parts.emplace(begin, std::move(text));
                  });
  std::vector<OverwriteVector<char>> ordered;
  ordered.reserve(parts.size());
  for (auto& [begin, text] : parts) ordered.push_back(std::move(text));
  return ordered;
}

}  // namespace wexa

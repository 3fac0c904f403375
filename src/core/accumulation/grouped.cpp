#include "accumulation/grouped.hpp"

#include "accumulation/stanza.hpp"
#include "foundations/memory.hpp"
#include "foundations/validation.hpp"

#include <limits>
#include <stdexcept>
#include <string>

namespace wexa {

namespace {

constexpr const char* operation = "accumulate_grouped";

constexpr std::uint64_t max_elements = std::numeric_limits<std::ptrdiff_t>::max() / sizeof(double);

void require_windows(std::int32_t window_back, std::int32_t window_forward, bool ordered) {
  if (window_back < 0) throw std::invalid_argument(operation_message(operation, "window_back must be >= 0"));
  if (!ordered && window_forward < 0) {
    throw std::invalid_argument(operation_message(operation, "window_forward must be >= 0"));
  }
}

}  // namespace

std::uint64_t stanza_layout_columns(const char* op, std::uint64_t k, bool ordered) {
  // Beyond this k the count k^2 no longer fits in 64 bits.
  if (k > 4294967295ULL) throw SizeTooLarge(operation_message(op, "requested size is too large"));
  return ordered ? k * k : k * (k - (k > 0 ? 1 : 0)) / 2;
}

void require_grouped_lines(const char* op, const GroupedLines& g) {
  const std::int64_t n = static_cast<std::int64_t>(g.lines.n_cols);
  const std::vector<std::int64_t>& b = g.boundaries;
  if (b.empty()) throw std::invalid_argument(operation_message(op, "boundaries must hold at least one offset (0)"));
  if (b.front() != 0) {
    throw std::invalid_argument(
        operation_message(op, "boundaries must start at 0, got " + std::to_string(b.front())));
  }
  for (std::size_t c = 1; c < b.size(); ++c) {
    if (b[c] <= b[c - 1]) {
      throw std::invalid_argument(operation_message(
          op, "boundaries must strictly increase, got " + std::to_string(b[c - 1]) + " then " +
                  std::to_string(b[c]) + " at position " + std::to_string(c)));
    }
  }
  if (b.back() != n) {
    throw std::invalid_argument(operation_message(op, "boundaries must end at the number of lines " +
                                                          std::to_string(n) + ", got " + std::to_string(b.back())));
  }
  if (g.n_units < 0) throw std::invalid_argument(operation_message(op, "n_units must be >= 0"));
  if (static_cast<std::int64_t>(g.unit.size()) != n) {
    throw std::invalid_argument(operation_message(op, "units must hold one index per line: " +
                                                          std::to_string(g.unit.size()) + " for " +
                                                          std::to_string(n) + " lines"));
  }
  for (std::size_t i = 0; i < g.unit.size(); ++i) {
    if (g.unit[i] < 0 || g.unit[i] >= g.n_units) {
      throw std::invalid_argument(operation_message(
          op, "unit index " + std::to_string(g.unit[i]) + " of line " + std::to_string(i) + " is outside [0, " +
                  std::to_string(g.n_units) + ")"));
    }
  }
}

void add_grouped_stanza(const GroupedLines& g, std::int32_t window_back, std::int32_t window_forward, bool binary,
                        bool ordered, Matrix& sums) {
  require_windows(window_back, window_forward, ordered);
  require_grouped_lines(operation, g);
  const std::uint64_t m = stanza_layout_columns(operation, g.lines.n_rows, ordered);
  if (sums.n_rows != m || static_cast<std::int64_t>(sums.n_cols) != g.n_units) {
    throw std::invalid_argument(operation_message(
        operation, "sums must be " + std::to_string(g.n_units) + " x " + std::to_string(m) + ", got " +
                       std::to_string(sums.n_cols) + " x " + std::to_string(sums.n_rows)));
  }
  const arma::uword k = g.lines.n_rows;
  if (m == 0 || g.lines.n_cols == 0) return;
  const double* data = g.lines.memptr();
  for (std::size_t c = 0; c + 1 < g.boundaries.size(); ++c) {
    const arma::uword first = static_cast<arma::uword>(g.boundaries[c]);
    const arma::uword count = static_cast<arma::uword>(g.boundaries[c + 1]) - first;
    // A read-only view of the conversation's lines: they are contiguous.
    const Matrix conversation(const_cast<double*>(data) + first * k, k, count, /*copy_aux_mem=*/false,
                              /*strict=*/true);
    add_stanza_rows_by_unit(conversation, g.unit.data() + first, window_back, window_forward, binary, ordered, sums);
  }
}

Matrix accumulate_grouped_stanza(const GroupedLines& g, std::int32_t window_back, std::int32_t window_forward,
                                 bool binary, bool ordered) {
  require_windows(window_back, window_forward, ordered);
  require_grouped_lines(operation, g);
  const std::uint64_t m = stanza_layout_columns(operation, g.lines.n_rows, ordered);
  const std::uint64_t elements = checked_product(operation, m, static_cast<std::uint64_t>(g.n_units));
  if (m > max_elements || elements > max_elements) {
    throw SizeTooLarge(operation_message(operation, "requested size is too large"));
  }
  require_memory_for(operation, elements);
  Matrix sums(m, static_cast<arma::uword>(g.n_units), arma::fill::zeros);
  add_grouped_stanza(g, window_back, window_forward, binary, ordered, sums);
  return sums;
}

}  // namespace wexa

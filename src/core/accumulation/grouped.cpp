#include "accumulation/grouped.hpp"

#include "accumulation/stanza.hpp"
#include "foundations/memory.hpp"
#include "foundations/parallel.hpp"
#include "foundations/counts.hpp"
#include "foundations/errors.hpp"

#include <algorithm>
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

// Below this many lines a second thread costs more than it saves.
constexpr arma::uword lines_per_thread_at_least = 16384;

// Cuts 0 = u_0 <= u_1 <= ... <= u_parts = n_units such that each range of
// units holds about as many lines as the others. Threads are split by unit,
// not by conversation: each adds into its own columns of the sums, every
// unit's rows arrive in line order whatever the split, and no thread needs
// sums of its own (which for 10^6 units would be gigabytes).
std::vector<std::int64_t> unit_ranges(const GroupedLines& g, unsigned parts) {
  std::vector<std::int64_t> cuts{0};
  if (parts > 1 && g.n_units > 1) {
    std::vector<std::uint64_t> lines_of(static_cast<std::size_t>(g.n_units), 0);
    for (const std::int64_t u : g.unit) ++lines_of[static_cast<std::size_t>(u)];
    const std::uint64_t n = g.unit.size();
    std::uint64_t seen = 0;
    unsigned next = 1;
    for (std::int64_t u = 0; u < g.n_units && next < parts; ++u) {
      seen += lines_of[static_cast<std::size_t>(u)];
      // n * next fits: n is an element count, next at most 8.
      if (seen * parts >= n * next) {
        cuts.push_back(u + 1);
        ++next;
      }
    }
  }
  if (cuts.back() != g.n_units) cuts.push_back(g.n_units);
  return cuts;
}

// Adds the rows of the lines whose unit lies in [unit_first, unit_end).
// Conversations without such a line are passed over at the cost of reading
// their unit indices.
void add_unit_range(const GroupedLines& g, std::int64_t unit_first, std::int64_t unit_end,
                    std::int32_t window_back, std::int32_t window_forward, bool binary, bool ordered,
                    Matrix& sums) {
  const arma::uword k = g.lines.n_rows;
  const double* data = g.lines.memptr();
  const std::int64_t* unit = g.unit.data();
  const bool every_unit = unit_first == 0 && unit_end == g.n_units;
  for (std::size_t c = 0; c + 1 < g.boundaries.size(); ++c) {
    const auto first = static_cast<arma::uword>(g.boundaries[c]);
    const auto end = static_cast<arma::uword>(g.boundaries[c + 1]);
    if (!every_unit &&
        std::none_of(unit + first, unit + end, [&](std::int64_t u) { return u >= unit_first && u < unit_end; })) {
      continue;
    }
    // A read-only view of the conversation's lines: they are contiguous.
    const Matrix conversation(const_cast<double*>(data) + first * k, k, end - first, /*copy_aux_mem=*/false,
                              /*strict=*/true);
    add_stanza_rows_by_unit(conversation, unit + first, unit_first, unit_end, window_back, window_forward, binary,
                            ordered, sums);
  }
}

}  // namespace

std::uint64_t stanza_layout_columns(const char* op, std::uint64_t k, bool ordered) {
  // Beyond this k the count k^2 no longer fits in 64 bits.
  if (k > 4294967295ULL) throw SizeTooLarge(operation_message(op, "requested size is too large"));
  return ordered ? k * k : k * (k - (k > 0 ? 1 : 0)) / 2;
}

void require_conversation_boundaries(const char* op, const std::vector<std::int64_t>& b, std::int64_t n) {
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
}

void require_grouped_lines(const char* op, const GroupedLines& g) {
  const std::int64_t n = static_cast<std::int64_t>(g.lines.n_cols);
  require_conversation_boundaries(op, g.boundaries, n);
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
  if (m == 0 || g.lines.n_cols == 0) return;
  const std::vector<std::int64_t> cuts = unit_ranges(g, g.lines.n_cols < lines_per_thread_at_least
                                                            ? 1
                                                            : available_threads());
  parallel_ranges(cuts.size() - 1, 1, [&](std::uint64_t begin, std::uint64_t end) {
    for (std::uint64_t part = begin; part < end; ++part) {
      add_unit_range(g, cuts[part], cuts[part + 1], window_back, window_forward, binary, ordered, sums);
    }
  });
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

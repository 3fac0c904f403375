#include "nodes/node_weights.hpp"

#include "foundations/empty_shapes.hpp"
#include "foundations/parallel.hpp"
#include "foundations/errors.hpp"
#include "foundations/finiteness.hpp"
#include "foundations/vector_clones.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

namespace wexa {

namespace {

constexpr double normalisation_floor = 0.0001;

// One unit's node-weight row, in place: divided by the sum of its absolute
// values (summed in code order), or by the floor when that sum is smaller.
void normalise_unit_row(double* row, arma::uword n_codes) {
  double divisor = 0.0;
  for (arma::uword c = 0; c < n_codes; ++c) divisor += std::abs(row[c]);
  divisor = std::max(divisor, normalisation_floor);
  for (arma::uword c = 0; c < n_codes; ++c) row[c] /= divisor;
}

// Units are handled `lanes` at a time: lane u of every buffer belongs to one
// unit, and each lane sees exactly the additions, in exactly the order, that
// a unit handled alone would, so the vector form changes no bit.
constexpr arma::uword lanes = 8;

#if defined(__GNUC__)
#define WEXA_NODES_INLINE inline __attribute__((always_inline))
#else
#define WEXA_NODES_INLINE inline
#endif

// The block passes below carry nearly all the work, so they are also
// compiled for wider vectors (same bits in every version).

// w[u] += x[u] for every lane.
WEXA_NODES_INLINE void add_lanes(double* w, const double* x) {
  for (arma::uword u = 0; u < lanes; ++u) w[u] += x[u];
}

// w[u] += s * x[u] for every lane (the product rounded first).
WEXA_NODES_INLINE void add_scaled_lanes(double* w, double s, const double* x) {
  for (arma::uword u = 0; u < lanes; ++u) w[u] += s * x[u];
}

// The row builders: each adds every contribution of one block of units, held
// as x[k * lanes + u] (column k of unit u), to w[c * lanes + u], in
// increasing column order.
struct UndirectedRows {
  arma::uword n_codes;
  WEXA_NODES_INLINE void operator()(const double* x, double* w) const {
    arma::uword k = 0;
    double h[lanes];
    for (arma::uword b = 1; b < n_codes; ++b) {
      for (arma::uword a = 0; a < b; ++a, ++k) {
        for (arma::uword u = 0; u < lanes; ++u) h[u] = 0.5 * x[k * lanes + u];
        add_lanes(w + b * lanes, h);
        add_lanes(w + a * lanes, h);
      }
    }
  }
};

struct DirectedRows {
  arma::uword n_codes;
  double self_weight;
  WEXA_NODES_INLINE void operator()(const double* x, double* w) const {
    const double* column = x;
    for (arma::uword response = 0; response < n_codes; ++response) {
      for (arma::uword ground = 0; ground < n_codes; ++ground, column += lanes) {
        if (response == ground) {
          add_scaled_lanes(w + response * lanes, self_weight, column);
        } else {
          add_lanes(w + ground * lanes, column);
          add_lanes(w + response * lanes, column);
        }
      }
    }
  }
};

// Every key entry is known to be a code below n_codes, so the buffer is
// indexed without further checks.
struct KeyRows {
  arma::uword m;
  const arma::uword* from;
  const arma::uword* to;
  double self_weight;
  WEXA_NODES_INLINE void operator()(const double* x, double* w) const {
    for (arma::uword k = 0; k < m; ++k) {
      const arma::uword d = from[k];
      const arma::uword e = to[k];
      const double* column = x + k * lanes;
      if (d == e) {
        add_scaled_lanes(w + d * lanes, self_weight, column);
      } else {
        add_lanes(w + d * lanes, column);
        add_lanes(w + e * lanes, column);
      }
    }
  }
};

#if defined(__GNUC__) && !defined(__clang__)
// Four doubles, and their bit patterns, as one vector value; the compiler
// maps them to the widest registers of the version it builds.
typedef double Quad __attribute__((vector_size(32)));
typedef std::uint64_t QuadBits __attribute__((vector_size(32)));
typedef std::int64_t QuadIndex __attribute__((vector_size(32)));

// Rows u = 0..lanes-1 of m line weights each, contiguous from `first`,
// copied into x[k * lanes + u]: four rows and four columns at a time,
// transposed in registers. Returns the OR of non_finite_bit over every value.
WEXA_NODES_INLINE std::uint64_t gather_unit_rows(const double* first, arma::uword m, double* x) {
  const QuadBits exponent = {0x7ff0000000000000ULL, 0x7ff0000000000000ULL, 0x7ff0000000000000ULL,
                             0x7ff0000000000000ULL};
  const QuadBits carry = {0x0010000000000000ULL, 0x0010000000000000ULL, 0x0010000000000000ULL,
                          0x0010000000000000ULL};
  QuadBits flags = {0, 0, 0, 0};
  const arma::uword whole = m - m % 4;
  for (arma::uword g = 0; g < lanes; g += 4) {
    const double* r = first + g * m;
    for (arma::uword k = 0; k < whole; k += 4) {
      Quad r0, r1, r2, r3;
      std::memcpy(&r0, r + k, sizeof r0);
      std::memcpy(&r1, r + m + k, sizeof r1);
      std::memcpy(&r2, r + 2 * m + k, sizeof r2);
      std::memcpy(&r3, r + 3 * m + k, sizeof r3);
      flags |= (((QuadBits)r0 & exponent) + carry) | (((QuadBits)r1 & exponent) + carry) |
               (((QuadBits)r2 & exponent) + carry) | (((QuadBits)r3 & exponent) + carry);
      const Quad t0 = __builtin_shuffle(r0, r1, QuadIndex{0, 4, 2, 6});
      const Quad t1 = __builtin_shuffle(r0, r1, QuadIndex{1, 5, 3, 7});
      const Quad t2 = __builtin_shuffle(r2, r3, QuadIndex{0, 4, 2, 6});
      const Quad t3 = __builtin_shuffle(r2, r3, QuadIndex{1, 5, 3, 7});
      const Quad c0 = __builtin_shuffle(t0, t2, QuadIndex{0, 1, 4, 5});
      const Quad c1 = __builtin_shuffle(t1, t3, QuadIndex{0, 1, 4, 5});
      const Quad c2 = __builtin_shuffle(t0, t2, QuadIndex{2, 3, 6, 7});
      const Quad c3 = __builtin_shuffle(t1, t3, QuadIndex{2, 3, 6, 7});
      std::memcpy(x + k * lanes + g, &c0, sizeof c0);
      std::memcpy(x + (k + 1) * lanes + g, &c1, sizeof c1);
      std::memcpy(x + (k + 2) * lanes + g, &c2, sizeof c2);
      std::memcpy(x + (k + 3) * lanes + g, &c3, sizeof c3);
    }
  }
  std::uint64_t bits = flags[0] | flags[1] | flags[2] | flags[3];
  for (arma::uword k = whole; k < m; ++k) {
    for (arma::uword u = 0; u < lanes; ++u) {
      const double v = first[u * m + k];
      bits |= non_finite_bit(v);
      x[k * lanes + u] = v;
    }
  }
  return bits;
}
#else
WEXA_NODES_INLINE std::uint64_t gather_unit_rows(const double* first, arma::uword m, double* x) {
  std::uint64_t bits = 0;
  for (arma::uword i = 0; i < lanes * m; ++i) bits |= non_finite_bit(first[i]);
  for (arma::uword k = 0; k < m; ++k) {
    for (arma::uword u = 0; u < lanes; ++u) x[k * lanes + u] = first[u * m + k];
  }
  return bits;
}
#endif

// Blocks [first_block, end_block) of the node weights at `out`, column-major
// n_units x n_codes, or n_codes x n_units when `units_in_columns`. Each block
// of units is gathered from either layout into x, its rows built by `rows`,
// normalised and stored. Returns the OR of non_finite_bit over every line
// weight read: the finite test rides on the gather instead of a pass of its
// own.
template <typename Rows>
WEXA_NODES_INLINE std::uint64_t weigh_blocks(const LineWeights& lw, arma::uword n_codes, const Rows& rows,
                                             std::uint64_t first_block, std::uint64_t end_block, bool units_in_columns,
                                             double* out) {
  const arma::uword m = lw.n_lines;
  const arma::uword n_units = lw.n_units;
  std::vector<double> x_buffer(m * lanes);
  std::vector<double> row_buffer(n_codes * lanes);
  double* x = x_buffer.data();
  double* row = row_buffer.data();
  double divisor[lanes];
  std::uint64_t bits = 0;
  for (std::uint64_t block = first_block; block < end_block; ++block) {
    const arma::uword u0 = block * lanes;
    const arma::uword count = std::min(lanes, n_units - u0);
    if (count == lanes && lw.units_contiguous) {
      bits |= gather_unit_rows(lw.data + u0 * m, m, x);
    } else if (count == lanes) {
      for (arma::uword k = 0; k < m; ++k) {
        const double* line = lw.data + k * n_units + u0;
        for (arma::uword u = 0; u < lanes; ++u) {
          const double v = line[u];
          bits |= non_finite_bit(v);
          x[k * lanes + u] = v;
        }
      }
    } else {
      // Lanes past the last unit hold zeros and are never stored.
      std::fill(x, x + m * lanes, 0.0);
      for (arma::uword u = 0; u < count; ++u) {
        for (arma::uword k = 0; k < m; ++k) {
          const double v = lw.at(u0 + u, k);
          bits |= non_finite_bit(v);
          x[k * lanes + u] = v;
        }
      }
    }
    std::fill(row, row + n_codes * lanes, 0.0);
    rows(x, row);
    // Divided by the sum of the absolute values (summed in code order), or
    // by the floor when that sum is smaller.
    for (arma::uword u = 0; u < lanes; ++u) divisor[u] = 0.0;
    for (arma::uword c = 0; c < n_codes; ++c) {
      for (arma::uword u = 0; u < lanes; ++u) divisor[u] += std::abs(row[c * lanes + u]);
    }
    for (arma::uword u = 0; u < lanes; ++u) divisor[u] = std::max(divisor[u], normalisation_floor);
    if (units_in_columns) {
      double* dst = out + u0 * n_codes;
      for (arma::uword u = 0; u < count; ++u) {
        for (arma::uword c = 0; c < n_codes; ++c) dst[u * n_codes + c] = row[c * lanes + u] / divisor[u];
      }
    } else {
      for (arma::uword c = 0; c < n_codes; ++c) {
        double* dst = out + c * n_units + u0;
        for (arma::uword u = 0; u < count; ++u) dst[u] = row[c * lanes + u] / divisor[u];
      }
    }
  }
  return bits;
}

WEXA_VECTOR_CLONES std::uint64_t weigh_undirected_blocks(const LineWeights& lw, arma::uword n_codes,
                                                        const UndirectedRows& rows, std::uint64_t first,
                                                        std::uint64_t end, bool units_in_columns, double* out) {
  return weigh_blocks(lw, n_codes, rows, first, end, units_in_columns, out);
}

WEXA_VECTOR_CLONES std::uint64_t weigh_directed_blocks(const LineWeights& lw, arma::uword n_codes,
                                                      const DirectedRows& rows, std::uint64_t first,
                                                      std::uint64_t end, bool units_in_columns, double* out) {
  return weigh_blocks(lw, n_codes, rows, first, end, units_in_columns, out);
}

WEXA_VECTOR_CLONES std::uint64_t weigh_key_blocks(const LineWeights& lw, arma::uword n_codes, const KeyRows& rows,
                                                 std::uint64_t first, std::uint64_t end, bool units_in_columns,
                                                 double* out) {
  return weigh_blocks(lw, n_codes, rows, first, end, units_in_columns, out);
}

std::uint64_t weigh(const LineWeights& lw, arma::uword n_codes, const UndirectedRows& rows, std::uint64_t first,
                    std::uint64_t end, bool units_in_columns, double* out) {
  return weigh_undirected_blocks(lw, n_codes, rows, first, end, units_in_columns, out);
}
std::uint64_t weigh(const LineWeights& lw, arma::uword n_codes, const DirectedRows& rows, std::uint64_t first,
                    std::uint64_t end, bool units_in_columns, double* out) {
  return weigh_directed_blocks(lw, n_codes, rows, first, end, units_in_columns, out);
}
std::uint64_t weigh(const LineWeights& lw, arma::uword n_codes, const KeyRows& rows, std::uint64_t first,
                    std::uint64_t end, bool units_in_columns, double* out) {
  return weigh_key_blocks(lw, n_codes, rows, first, end, units_in_columns, out);
}

// The node weights (n_units x n_codes, or its transpose for
// UnitLayout::in_columns) built by `rows`, block by block.
// Blocks are independent and are shared out over the available cores; each
// entry's value is fixed by its own unit's additions alone. `finite`, when
// given, is set from the OR of every block's finite bits.
template <typename Rows>
Matrix node_weights_by_unit(const LineWeights& lw, arma::uword n_codes, const Rows& rows, bool* finite,
                            UnitLayout layout) {
  const arma::uword m = lw.n_lines;
  const arma::uword n_units = lw.n_units;
  const bool units_in_columns = layout == UnitLayout::in_columns;
  // Every entry is written below.
  Matrix w = units_in_columns ? Matrix(n_codes, n_units, arma::fill::none)
                              : Matrix(n_units, n_codes, arma::fill::none);
  if (n_units == 0) {
    if (finite != nullptr) *finite = true;
    return w;
  }
  if (n_codes == 0) {
    // No entries to build, but the line weights (if any) still answer the
    // finite test.
    if (finite != nullptr) *finite = all_finite(lw);
    return w;
  }
  const arma::uword n_blocks = (n_units + lanes - 1) / lanes;
  const std::uint64_t blocks_per_thread_at_least = std::max<std::uint64_t>(1, (std::uint64_t{1} << 17) / (m * lanes + 1));
  std::atomic<std::uint64_t> bits{0};
  double* out = w.memptr();
  parallel_ranges(n_blocks, blocks_per_thread_at_least, [&](std::uint64_t first_block, std::uint64_t end_block) {
    bits.fetch_or(weigh(lw, n_codes, rows, first_block, end_block, units_in_columns, out), std::memory_order_relaxed);
  });
  if (finite != nullptr) *finite = (bits.load() & non_finite_mask) == 0;
  return w;
}

// n with n (n - 1) / 2 == m, for m = 0 the empty layout; false when there is
// none. Exact for every 64-bit m (the product is formed without overflow).
bool undirected_code_count(arma::uword m, arma::uword& n_codes) {
  if (m == 0) {
    n_codes = 0;
    return true;
  }
  const double estimate = std::floor(std::sqrt(2.0 * static_cast<double>(m))) + 1.0;
  const arma::uword centre = static_cast<arma::uword>(estimate);
  for (arma::uword n = centre > 2 ? centre - 2 : 2; n <= centre + 2; ++n) {
    // n (n - 1) / 2 with the even factor halved first; compared without
    // forming a product that could wrap.
    const arma::uword half = (n % 2 == 0) ? n / 2 : (n - 1) / 2;
    const arma::uword other = (n % 2 == 0) ? n - 1 : n;
    if (half != 0 && other <= m / half && half * other == m) {
      n_codes = n;
      return true;
    }
  }
  return false;
}

// n with n * n == m; false when m is not a square.
bool directed_code_count(arma::uword m, arma::uword& n_codes) {
  constexpr arma::uword largest_root = 0xFFFFFFFFULL;
  arma::uword n = std::min<arma::uword>(static_cast<arma::uword>(std::sqrt(static_cast<double>(m))), largest_root);
  while (n * n > m) --n;
  while (n < largest_root && (n + 1) * (n + 1) <= m) ++n;
  if (n * n != m) return false;
  n_codes = n;
  return true;
}

void require_self_weight(const char* operation, double self_weight) {
  if (!is_finite_value(self_weight) || 0.0 > self_weight) {
    throw std::invalid_argument(operation_message(operation, "self_weight must be finite and >= 0"));
  }
}

}  // namespace

void l1_normalise_rows(Matrix& node_weights) {
  std::vector<double> row(node_weights.n_cols);
  for (arma::uword r = 0; r < node_weights.n_rows; ++r) {
    for (arma::uword c = 0; c < node_weights.n_cols; ++c) row[c] = node_weights(r, c);
    normalise_unit_row(row.data(), node_weights.n_cols);
    for (arma::uword c = 0; c < node_weights.n_cols; ++c) node_weights(r, c) = row[c];
  }
}

bool all_finite(const LineWeights& lw) {
  std::uint64_t bits = 0;
  for (arma::uword k = 0; k < lw.n_lines && lw.n_units > 0; ++k) {
    for (arma::uword u = 0; u < lw.n_units; ++u) bits |= non_finite_bit(lw.at(u, k));
  }
  return (bits & non_finite_mask) == 0;
}

Matrix undirected_node_weights(const LineWeights& line_weights, bool* finite, UnitLayout layout) {
  const arma::uword m = line_weights.n_lines;
  arma::uword n_codes = 0;
  if (!undirected_code_count(m, n_codes)) {
    throw std::invalid_argument(
        operation_message("undirected_node_weights",
                          "line_weights has " + std::to_string(m) +
                              " columns; the undirected layout needs choose(n_codes, 2) columns"));
  }
  return node_weights_by_unit(line_weights, n_codes, UndirectedRows{n_codes}, finite, layout);
}

Matrix directed_node_weights(const LineWeights& line_weights, double self_weight, bool* finite, UnitLayout layout) {
  require_self_weight("directed_node_weights", self_weight);
  const arma::uword m = line_weights.n_lines;
  arma::uword n_codes = 0;
  if (!directed_code_count(m, n_codes)) {
    throw std::invalid_argument(operation_message(
        "directed_node_weights",
        "line_weights has " + std::to_string(m) + " columns; the directed layout needs n_codes\xC2\xB2 columns"));
  }
  return node_weights_by_unit(line_weights, n_codes, DirectedRows{n_codes, self_weight}, finite, layout);
}

Matrix node_weights_by_key(const LineWeights& line_weights, const ConnectionKey& key, std::int64_t n_codes,
                           double self_weight, bool* finite, UnitLayout layout) {
  const char* operation = "node_weights_by_key";
  const arma::uword m = line_weights.n_lines;
  if (key.from.n_elem != m || key.to.n_elem != m) {
    throw std::invalid_argument(operation_message(
        operation, "the key has " + std::to_string(key.from.n_elem) + " columns; line_weights has " +
                       std::to_string(m)));
  }
  const bool key_fits = n_codes >= 1 && (key.from.is_empty() ||
                                         (key.from.max() < static_cast<arma::uword>(n_codes) &&
                                          key.to.max() < static_cast<arma::uword>(n_codes)));
  if (!key_fits) throw std::invalid_argument(operation_message(operation, "key index out of range for n_codes"));
  require_self_weight(operation, self_weight);

  return node_weights_by_unit(line_weights, static_cast<arma::uword>(n_codes),
                              KeyRows{m, key.from.memptr(), key.to.memptr(), self_weight}, finite, layout);
}

}  // namespace wexa

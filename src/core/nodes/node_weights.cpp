#include "nodes/node_weights.hpp"

#include "foundations/empty_shapes.hpp"
#include "foundations/parallel.hpp"
#include "foundations/validation.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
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

// w[u] += x[u] for every lane.
inline void add_lanes(double* w, const double* x) {
  for (arma::uword u = 0; u < lanes; ++u) w[u] += x[u];
}

// The node weights (n_units x n_codes) of line weights held unit by unit:
// column u of unit_line_weights is unit u's line weights, contiguous. Each
// block of units is gathered as x[k * lanes + u] (column k of unit u) and its
// rows are built in w[c * lanes + u] by accumulate(x, w), which must add
// every contribution in increasing column order with add_lanes; an entry's
// value is fixed by that order alone, starting from 0.0. The rows are then
// normalised and stored. Blocks are independent and are shared out over the
// available cores.
template <typename Accumulate>
Matrix node_weights_by_unit(const Matrix& unit_line_weights, arma::uword n_codes, Accumulate accumulate) {
  const arma::uword m = unit_line_weights.n_rows;
  const arma::uword n_units = unit_line_weights.n_cols;
  Matrix w(n_units, n_codes, arma::fill::none);  // every entry is written below
  if (w.is_empty()) return w;
  const arma::uword n_blocks = (n_units + lanes - 1) / lanes;
  const std::uint64_t blocks_per_thread_at_least = std::max<std::uint64_t>(1, (std::uint64_t{1} << 17) / (m * lanes + 1));
  parallel_ranges(n_blocks, blocks_per_thread_at_least, [&](std::uint64_t first_block, std::uint64_t end_block) {
    std::vector<double> x(m * lanes);
    std::vector<double> row(n_codes * lanes);
    double divisor[lanes];
    double* out = w.memptr();
    for (std::uint64_t block = first_block; block < end_block; ++block) {
      const arma::uword u0 = block * lanes;
      const arma::uword count = std::min(lanes, n_units - u0);
      // Lanes past the last unit hold zeros and are never stored.
      if (count < lanes) std::fill(x.begin(), x.end(), 0.0);
      for (arma::uword u = 0; u < count; ++u) {
        const double* unit = unit_line_weights.colptr(u0 + u);
        for (arma::uword k = 0; k < m; ++k) x[k * lanes + u] = unit[k];
      }
      std::fill(row.begin(), row.end(), 0.0);
      accumulate(x.data(), row.data());
      // Divided by the sum of the absolute values (summed in code order), or
      // by the floor when that sum is smaller.
      for (arma::uword u = 0; u < lanes; ++u) divisor[u] = 0.0;
      for (arma::uword c = 0; c < n_codes; ++c) {
        for (arma::uword u = 0; u < lanes; ++u) divisor[u] += std::abs(row[c * lanes + u]);
      }
      for (arma::uword u = 0; u < lanes; ++u) divisor[u] = std::max(divisor[u], normalisation_floor);
      for (arma::uword c = 0; c < n_codes; ++c) {
        double* dst = out + c * n_units + u0;
        for (arma::uword u = 0; u < count; ++u) dst[u] = row[c * lanes + u] / divisor[u];
      }
    }
  });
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

ConnectionKey make_connection_key(const IntList& from, const IntList& to) {
  if (from.size() != to.size()) throw std::invalid_argument("from and to must have the same length");
  ConnectionKey key{IndexVec(from.size()), IndexVec(to.size())};
  for (std::size_t k = 0; k < from.size(); ++k) {
    if (from[k] < 0 || to[k] < 0) throw std::invalid_argument("key indices must be >= 0");
    key.from(k) = static_cast<arma::uword>(from[k]);
    key.to(k) = static_cast<arma::uword>(to[k]);
  }
  return key;
}

Matrix units_as_columns(const Matrix& line_weights) { return transposed(line_weights); }

void l1_normalise_rows(Matrix& node_weights) {
  std::vector<double> row(node_weights.n_cols);
  for (arma::uword r = 0; r < node_weights.n_rows; ++r) {
    for (arma::uword c = 0; c < node_weights.n_cols; ++c) row[c] = node_weights(r, c);
    normalise_unit_row(row.data(), node_weights.n_cols);
    for (arma::uword c = 0; c < node_weights.n_cols; ++c) node_weights(r, c) = row[c];
  }
}

Matrix undirected_node_weights(const Matrix& line_weights) {
  return undirected_node_weights_of_unit_columns(units_as_columns(line_weights));
}

Matrix directed_node_weights(const Matrix& line_weights, double self_weight) {
  return directed_node_weights_of_unit_columns(units_as_columns(line_weights), self_weight);
}

Matrix node_weights_by_key(const Matrix& line_weights, const ConnectionKey& key, std::int64_t n_codes,
                           double self_weight) {
  return node_weights_by_key_of_unit_columns(units_as_columns(line_weights), key, n_codes, self_weight);
}

Matrix undirected_node_weights_of_unit_columns(const Matrix& unit_line_weights) {
  const arma::uword m = unit_line_weights.n_rows;
  arma::uword n_codes = 0;
  if (!undirected_code_count(m, n_codes)) {
    throw std::invalid_argument(
        operation_message("undirected_node_weights",
                          "line_weights has " + std::to_string(m) +
                              " columns; the undirected layout needs choose(n_codes, 2) columns"));
  }
  return node_weights_by_unit(unit_line_weights, n_codes, [n_codes](const double* x, double* w) {
    arma::uword k = 0;
    double h[lanes];
    for (arma::uword b = 1; b < n_codes; ++b) {
      for (arma::uword a = 0; a < b; ++a, ++k) {
        for (arma::uword u = 0; u < lanes; ++u) h[u] = 0.5 * x[k * lanes + u];
        add_lanes(w + b * lanes, h);
        add_lanes(w + a * lanes, h);
      }
    }
  });
}

Matrix directed_node_weights_of_unit_columns(const Matrix& unit_line_weights, double self_weight) {
  require_self_weight("directed_node_weights", self_weight);
  const arma::uword m = unit_line_weights.n_rows;
  arma::uword n_codes = 0;
  if (!directed_code_count(m, n_codes)) {
    throw std::invalid_argument(operation_message(
        "directed_node_weights",
        "line_weights has " + std::to_string(m) + " columns; the directed layout needs n_codes\xC2\xB2 columns"));
  }
  return node_weights_by_unit(unit_line_weights, n_codes, [n_codes, self_weight](const double* x, double* w) {
    arma::uword j = 0;
    double scaled[lanes];
    for (arma::uword response = 0; response < n_codes; ++response) {
      for (arma::uword ground = 0; ground < n_codes; ++ground, ++j) {
        const double* column = x + j * lanes;
        if (response == ground) {
          for (arma::uword u = 0; u < lanes; ++u) scaled[u] = self_weight * column[u];
          add_lanes(w + response * lanes, scaled);
        } else {
          add_lanes(w + ground * lanes, column);
          add_lanes(w + response * lanes, column);
        }
      }
    }
  });
}

Matrix node_weights_by_key_of_unit_columns(const Matrix& unit_line_weights, const ConnectionKey& key,
                                           std::int64_t n_codes, double self_weight) {
  const char* operation = "node_weights_by_key";
  const arma::uword m = unit_line_weights.n_rows;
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

  // Every key entry is now known to be a code below n_codes, so the inner
  // loop indexes the row buffer without further checks.
  const arma::uword* from = key.from.memptr();
  const arma::uword* to = key.to.memptr();
  return node_weights_by_unit(unit_line_weights, static_cast<arma::uword>(n_codes),
                              [m, from, to, self_weight](const double* x, double* w) {
                                double scaled[lanes];
                                for (arma::uword k = 0; k < m; ++k) {
                                  const arma::uword d = from[k];
                                  const arma::uword e = to[k];
                                  const double* column = x + k * lanes;
                                  if (d == e) {
                                    for (arma::uword u = 0; u < lanes; ++u) scaled[u] = self_weight * column[u];
                                    add_lanes(w + d * lanes, scaled);
                                  } else {
                                    add_lanes(w + d * lanes, column);
                                    add_lanes(w + e * lanes, column);
                                  }
                                }
                              });
}

}  // namespace wexa

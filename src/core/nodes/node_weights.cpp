#include "nodes/node_weights.hpp"

#include "foundations/validation.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>

namespace wexa {

namespace {

constexpr double normalisation_floor = 0.0001;

// Line weights are column-major, so the weights are accumulated one column at
// a time over a block of units, in long contiguous runs, while the block's
// node-weight rows stay cached. Every entry still receives its contributions
// in increasing column order, which fixes its value.
arma::uword units_per_block(arma::uword n_codes) {
  constexpr arma::uword block_doubles = 262144;  // 2 MiB of node weights
  return std::min<arma::uword>(4096, std::max<arma::uword>(256, block_doubles / std::max<arma::uword>(n_codes, 1)));
}

void normalise_row_block(Matrix& w, arma::uword first, arma::uword count) {
  constexpr arma::uword max_block = 4096;
  double divisor[max_block];
  for (arma::uword begin = 0; begin < count; begin += max_block) {
    const arma::uword len = std::min(max_block, count - begin);
    std::fill(divisor, divisor + len, 0.0);
    for (arma::uword c = 0; c < w.n_cols; ++c) {
      const double* col = w.colptr(c) + first + begin;
      for (arma::uword r = 0; r < len; ++r) divisor[r] += std::abs(col[r]);
    }
    for (arma::uword r = 0; r < len; ++r) divisor[r] = std::max(divisor[r], normalisation_floor);
    for (arma::uword c = 0; c < w.n_cols; ++c) {
      double* col = w.colptr(c) + first + begin;
      for (arma::uword r = 0; r < len; ++r) col[r] /= divisor[r];
    }
  }
}

// w_a += f x and w_b += f x over one block of units (a != b).
void add_to_both(double* __restrict wa, double* __restrict wb, const double* __restrict x, double factor,
                 arma::uword len) {
  for (arma::uword r = 0; r < len; ++r) {
    const double h = factor * x[r];
    wb[r] += h;
    wa[r] += h;
  }
}

void add_scaled(double* __restrict w, const double* __restrict x, double factor, arma::uword len) {
  for (arma::uword r = 0; r < len; ++r) w[r] += factor * x[r];
}

// Runs accumulate(w, first_unit, unit_count) block by block over a zero
// n_units x n_codes matrix and normalises each block while it is still cached.
template <typename Accumulate>
Matrix node_weights_in_blocks(arma::uword n_units, arma::uword n_codes, Accumulate accumulate) {
  Matrix w(n_units, n_codes, arma::fill::zeros);
  const arma::uword step = units_per_block(n_codes);
  for (arma::uword first = 0; first < n_units; first += step) {
    const arma::uword count = std::min(step, n_units - first);
    accumulate(w, first, count);
    normalise_row_block(w, first, count);
  }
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

void l1_normalise_rows(Matrix& node_weights) {
  normalise_row_block(node_weights, 0, node_weights.n_rows);
}

Matrix undirected_node_weights(const Matrix& line_weights) {
  arma::uword n_codes = 0;
  if (!undirected_code_count(line_weights.n_cols, n_codes)) {
    throw std::invalid_argument(operation_message(
        "undirected_node_weights", "line_weights has " + std::to_string(line_weights.n_cols) +
                                       " columns; the undirected layout needs choose(n_codes, 2) columns"));
  }
  return node_weights_in_blocks(line_weights.n_rows, n_codes, [&](Matrix& w, arma::uword first, arma::uword count) {
    arma::uword k = 0;
    for (arma::uword b = 1; b < n_codes; ++b) {
      for (arma::uword a = 0; a < b; ++a, ++k) {
        add_to_both(w.colptr(a) + first, w.colptr(b) + first, line_weights.colptr(k) + first, 0.5, count);
      }
    }
  });
}

Matrix directed_node_weights(const Matrix& line_weights, double self_weight) {
  require_self_weight("directed_node_weights", self_weight);
  arma::uword n_codes = 0;
  if (!directed_code_count(line_weights.n_cols, n_codes)) {
    throw std::invalid_argument(operation_message(
        "directed_node_weights", "line_weights has " + std::to_string(line_weights.n_cols) +
                                     " columns; the directed layout needs n_codes\xC2\xB2 columns"));
  }
  return node_weights_in_blocks(line_weights.n_rows, n_codes, [&](Matrix& w, arma::uword first, arma::uword count) {
    arma::uword j = 0;
    for (arma::uword response = 0; response < n_codes; ++response) {
      for (arma::uword ground = 0; ground < n_codes; ++ground, ++j) {
        const double* x = line_weights.colptr(j) + first;
        if (response == ground) {
          add_scaled(w.colptr(response) + first, x, self_weight, count);
        } else {
          // A factor of 1.0 adds the line weight unchanged.
          add_to_both(w.colptr(ground) + first, w.colptr(response) + first, x, 1.0, count);
        }
      }
    }
  });
}

Matrix node_weights_by_key(const Matrix& line_weights, const ConnectionKey& key, std::int64_t n_codes,
                           double self_weight) {
  const char* operation = "node_weights_by_key";
  if (key.from.n_elem != line_weights.n_cols || key.to.n_elem != line_weights.n_cols) {
    throw std::invalid_argument(operation_message(operation, "the key has " + std::to_string(key.from.n_elem) +
                                                                 " columns; line_weights has " +
                                                                 std::to_string(line_weights.n_cols)));
  }
  const bool key_fits = n_codes >= 1 && (key.from.is_empty() ||
                                         (key.from.max() < static_cast<arma::uword>(n_codes) &&
                                          key.to.max() < static_cast<arma::uword>(n_codes)));
  if (!key_fits) throw std::invalid_argument(operation_message(operation, "key index out of range for n_codes"));
  require_self_weight(operation, self_weight);

  const arma::uword codes = static_cast<arma::uword>(n_codes);
  return node_weights_in_blocks(line_weights.n_rows, codes, [&](Matrix& w, arma::uword first, arma::uword count) {
    for (arma::uword k = 0; k < line_weights.n_cols; ++k) {
      const arma::uword d = key.from(k);
      const arma::uword e = key.to(k);
      const double* x = line_weights.colptr(k) + first;
      if (d == e) {
        add_scaled(w.colptr(d) + first, x, self_weight, count);
      } else {
        add_to_both(w.colptr(d) + first, w.colptr(e) + first, x, 1.0, count);
      }
    }
  });
}

}  // namespace wexa

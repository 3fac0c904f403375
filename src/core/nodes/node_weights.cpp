#include "nodes/node_weights.hpp"

#include "foundations/empty_shapes.hpp"
#include "foundations/validation.hpp"

#include <algorithm>
#include <cmath>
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

// The node weights (n_units x n_codes) of line weights held unit by unit:
// column u of unit_line_weights is unit u's line weights, contiguous. Each
// unit's row is built in a small buffer by accumulate(line_weights, row),
// which must add every contribution in increasing column order; an entry's
// value is fixed by that order alone, starting from 0.0. The row is then
// normalised and stored.
template <typename Accumulate>
Matrix node_weights_by_unit(const Matrix& unit_line_weights, arma::uword n_codes, Accumulate accumulate) {
  const arma::uword n_units = unit_line_weights.n_cols;
  Matrix w(n_units, n_codes, arma::fill::none);  // every entry is written below
  if (w.is_empty()) return w;
  std::vector<double> row(n_codes);
  double* out = w.memptr();
  for (arma::uword u = 0; u < n_units; ++u) {
    std::fill(row.begin(), row.end(), 0.0);
    accumulate(unit_line_weights.colptr(u), row.data());
    normalise_unit_row(row.data(), n_codes);
    for (arma::uword c = 0; c < n_codes; ++c) out[c * n_units + u] = row[c];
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
    for (arma::uword b = 1; b < n_codes; ++b) {
      for (arma::uword a = 0; a < b; ++a, ++k) {
        const double h = 0.5 * x[k];
        w[b] += h;
        w[a] += h;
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
    for (arma::uword response = 0; response < n_codes; ++response) {
      for (arma::uword ground = 0; ground < n_codes; ++ground, ++j) {
        if (response == ground) {
          w[response] += self_weight * x[j];
        } else {
          w[ground] += x[j];
          w[response] += x[j];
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
                                for (arma::uword k = 0; k < m; ++k) {
                                  const arma::uword d = from[k];
                                  const arma::uword e = to[k];
                                  if (d == e) {
                                    w[d] += self_weight * x[k];
                                  } else {
                                    w[d] += x[k];
                                    w[e] += x[k];
                                  }
                                }
                              });
}

}  // namespace wexa

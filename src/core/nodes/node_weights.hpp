// Node weights: how much of each unit's connection mass touches each code.
// They are the design matrix of every node fit and the left factor of every
// centroid (centroids = node weights x nodes).
#pragma once

#include "accumulation/connection_keys.hpp"
#include "foundations/matrix.hpp"
#include "nodes/line_weights.hpp"

#include <cstdint>

namespace wexa {

// Where the node weights of each unit lie in a result.
enum class UnitLayout {
  in_rows,     // n_units x n_codes
  in_columns,  // n_codes x n_units: the memory of the row-major n_units x n_codes array
};

// Divides every row by the sum of its absolute values, or by 0.0001 when that
// sum is smaller (so an all-zero row stays zero). In place. A row holding NaN
// becomes NaN.
void l1_normalise_rows(Matrix& node_weights);

// The three node-weight operations read line weights in either layout
// (line_weights.hpp); a Matrix converts to its view. Each entry receives its
// contributions in increasing line-weight column order, starting from 0.0,
// so both layouts give the same bits. When `finite` is given it is set to
// whether every line weight is finite, tested during the same pass over the
// weights (the result is then built whatever the answer); it is left
// untouched when a check throws. `layout` only decides where each entry is
// stored (the same bits either way); the shapes below are those of in_rows.

// Node weights (n_units x n_codes) of line weights in the undirected layout
// (column b(b-1)/2 + a joins codes a < b). Each code of a pair receives half
// of the column's weight; rows are then L1-normalised. n_codes is derived
// from the column count (0 columns: 0 codes). Throws std::invalid_argument
// "undirected_node_weights: line_weights has <m> columns; the undirected layout
// needs choose(n_codes, 2) columns" when no n_codes >= 2 has m columns.
// Non-finite line weights are not rejected: they reach the result.
Matrix undirected_node_weights(const LineWeights& line_weights, bool* finite = nullptr,
                               UnitLayout layout = UnitLayout::in_rows);

// Node weights (n_units x n_codes) of line weights in the ordered layout
// (column j*n + i is ground i -> response j). An off-diagonal column counts in
// full toward both codes, a self-connection self_weight times toward its
// code; rows are then L1-normalised. Throws std::invalid_argument
// "directed_node_weights: self_weight must be finite and >= 0" (-0.0 passes),
// then "directed_node_weights: line_weights has <m> columns; the directed
// layout needs n_codes² columns" when m is not a square.
Matrix directed_node_weights(const LineWeights& line_weights, double self_weight, bool* finite = nullptr,
                             UnitLayout layout = UnitLayout::in_rows);

// Node weights (n_units x n_codes) of any layout described by `key`: column k
// counts in full toward codes from(k) and to(k), or self_weight times toward
// from(k) when both are the same; rows are then L1-normalised. Checks, in
// order, each std::invalid_argument:
//   "node_weights_by_key: the key has <len> columns; line_weights has <m>";
//   "node_weights_by_key: key index out of range for n_codes" (n_codes < 1, or
//   a key entry >= n_codes);
//   "node_weights_by_key: self_weight must be finite and >= 0".
// n_codes is 64-bit so that a node matrix's row count passes unchanged.
Matrix node_weights_by_key(const LineWeights& line_weights, const ConnectionKey& key, std::int64_t n_codes,
                           double self_weight, bool* finite = nullptr, UnitLayout layout = UnitLayout::in_rows);

}  // namespace wexa

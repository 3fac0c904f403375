// The two column layouts of connection matrices and the (from, to) code
// indices of their columns.
//
// Undirected: the pair of codes a < b sits in column b(b - 1)/2 + a (with the
// diagonal, a <= b in column b(b + 1)/2 + a), so the columns run through the
// upper triangle column by column. Ordered: column j*n + i holds ground i ->
// response j.
#pragma once

#include "foundations/matrix.hpp"

#include <cstdint>

namespace wexa {

// Which codes each column of a layout connects: column k joins code from(k)
// and code to(k); from(k) == to(k) is a self-connection. Both vectors have
// one entry per column. The undirected layouts put the smaller index in
// `from`, the ordered layout the ground; the node fits count both ends alike.
struct ConnectionKey {
  IndexVec from;
  IndexVec to;
};

// Key of the undirected layout of n_codes codes: n(n - 1)/2 columns, or
// n(n + 1)/2 with the diagonal, counted in 64 bits.
// Throws std::invalid_argument "undirected_key: n_codes must be >= 0" for a
// negative count, and SizeTooLarge (a std::bad_alloc) when the key cannot be
// held in memory.
ConnectionKey undirected_key(std::int32_t n_codes, bool diagonal);

// Key of the ordered layout of n_codes codes: n^2 columns, ground fastest.
// Throws std::invalid_argument "directed_key: n_codes must be >= 0" for a
// negative count, and SizeTooLarge when the key cannot be held in memory.
ConnectionKey directed_key(std::int32_t n_codes);

}  // namespace wexa

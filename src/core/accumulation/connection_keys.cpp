#include "accumulation/connection_keys.hpp"

#include "foundations/errors.hpp"
#include "foundations/memory.hpp"

#include <cstddef>
#include <limits>
#include <stdexcept>

namespace wexa {

namespace {

void require_non_negative_codes(const char* operation, std::int32_t n_codes) {
  if (n_codes < 0) throw std::invalid_argument(operation_message(operation, "n_codes must be >= 0"));
}

// Both vectors of a key with `columns` entries, left for the caller to fill.
// More entries than a pointer difference can count cannot be addressed at
// all; that is a size error, not a shortage of memory.
ConnectionKey key_of_size(const char* operation, std::uint64_t columns) {
  constexpr std::uint64_t addressable =
      static_cast<std::uint64_t>(std::numeric_limits<std::ptrdiff_t>::max()) / sizeof(arma::uword);
  if (columns > addressable) throw SizeTooLarge(operation_message(operation, "requested size is too large"));
  // Two vectors of 8-byte entries, as many doubles' worth.
  require_memory_for(operation, 2 * columns);
  return ConnectionKey{IndexVec(columns, arma::fill::none), IndexVec(columns, arma::fill::none)};
}

}  // namespace

ConnectionKey undirected_key(std::int32_t n_codes, bool diagonal) {
  require_non_negative_codes("undirected_key", n_codes);
  const std::int64_t n = n_codes;
  // At most (2^31 - 1) 2^31 / 2 < 2^62: no overflow in 64 bits.
  const std::int64_t columns = diagonal ? n * (n + 1) / 2 : n * (n - 1) / 2;
  ConnectionKey key = key_of_size("undirected_key", static_cast<std::uint64_t>(columns));
  arma::uword* from = key.from.memptr();
  arma::uword* to = key.to.memptr();
  const arma::uword codes = static_cast<arma::uword>(n);
  const arma::uword extra = diagonal ? 1 : 0;
  arma::uword k = 0;
  for (arma::uword b = 0; b < codes; ++b) {
    for (arma::uword a = 0; a < b + extra; ++a, ++k) {
      from[k] = a;
      to[k] = b;
    }
  }
  return key;
}

ConnectionKey directed_key(std::int32_t n_codes) {
  require_non_negative_codes("directed_key", n_codes);
  const std::int64_t n = n_codes;
  ConnectionKey key = key_of_size("directed_key", static_cast<std::uint64_t>(n * n));
  arma::uword* from = key.from.memptr();
  arma::uword* to = key.to.memptr();
  const arma::uword codes = static_cast<arma::uword>(n);
  for (arma::uword j = 0; j < codes; ++j) {
    for (arma::uword i = 0; i < codes; ++i) {
      from[j * codes + i] = i;
      to[j * codes + i] = j;
    }
  }
  return key;
}

}  // namespace wexa

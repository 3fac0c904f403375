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

// Both vectors of a key with `columns` entries. A count beyond what a vector
// can address would surface as std::length_error (a ValueError), so it is
// reported as the size error it is.
LayoutKey key_of_size(const char* operation, std::uint64_t columns) {
  if (columns > KeyVec().max_size()) {
    throw SizeTooLarge(operation_message(operation, "requested size is too large"));
  }
  // Two vectors of 8-byte entries, as many doubles' worth.
  require_memory_for(operation, 2 * columns);
  LayoutKey key;
  key.from.resize(columns);
  key.to.resize(columns);
  return key;
}

}  // namespace

LayoutKey undirected_key(std::int32_t n_codes, bool diagonal) {
  require_non_negative_codes("undirected_key", n_codes);
  const std::int64_t n = n_codes;
  // At most (2^31 - 1) 2^31 / 2 < 2^62: no overflow in 64 bits.
  const std::int64_t columns = diagonal ? n * (n + 1) / 2 : n * (n - 1) / 2;
  LayoutKey key = key_of_size("undirected_key", static_cast<std::uint64_t>(columns));
  std::int64_t* from = key.from.data();
  std::int64_t* to = key.to.data();
  const std::int64_t extra = diagonal ? 1 : 0;
  std::int64_t k = 0;
  for (std::int64_t b = 0; b < n; ++b) {
    for (std::int64_t a = 0; a < b + extra; ++a, ++k) {
      from[k] = a;
      to[k] = b;
    }
  }
  return key;
}

LayoutKey directed_key(std::int32_t n_codes) {
  require_non_negative_codes("directed_key", n_codes);
  const std::int64_t n = n_codes;
  LayoutKey key = key_of_size("directed_key", static_cast<std::uint64_t>(n * n));
  std::int64_t* from = key.from.data();
  std::int64_t* to = key.to.data();
  for (std::int64_t j = 0; j < n; ++j) {
    for (std::int64_t i = 0; i < n; ++i) {
      from[j * n + i] = i;
      to[j * n + i] = j;
    }
  }
  return key;
}

}  // namespace wexa

/*
 * Gives Python the table that says which two codes each connection column joins, for unordered and
 * for ordered networks. Both entry points build the key in the core and hand it over through one
 * shared helper.
 */
#include "bindings.hpp"
#include "frame.hpp"

#include "accumulation/connection_keys.hpp"

#include <cstdint>
#include <utility>

namespace wexa::bindings {

namespace {

constexpr const char* undirected_connection_key_doc =
    "(from, to) code indices of the undirected columns: A & B, A & C, B & C, ...;\n"
    "with diagonal A & A, A & B, B & B, ...";

constexpr const char* directed_connection_key_doc =
    "(from, to) of the ordered columns: column j*n+i is ground i -> response j.";

// The two arrays run in parallel: entry k of each describes column k. The key is taken as an
// rvalue because both its vectors are given up here.
nb::tuple key_tuple(ConnectionKey&& key) {
  return nb::make_tuple(array_from_index_vector(std::move(key.from)), array_from_index_vector(std::move(key.to)));
}

}  // namespace

void bind_undirected_connection_key(nb::module_& m) {
  // For 3 codes there are 3 columns, (0,1), (0,2) and (1,2); the diagonal adds one self-connection
  // per code, making 6.
  m.def(
      "undirected_connection_key",
      [](std::int32_t n_codes, bool diagonal) { return key_tuple(wexa::undirected_key(n_codes, diagonal)); },
      nb::arg("n_codes"), nb::arg("diagonal") = false, undirected_connection_key_doc);
}

void bind_directed_connection_key(nb::module_& m) {
  // For 3 codes, column 5 = 1*3 + 2 is ground 2 -> response 1, so from holds 2 and to holds 1
  // there.
  m.def(
      "directed_connection_key", [](std::int32_t n_codes) { return key_tuple(wexa::directed_key(n_codes)); },
      nb::arg("n_codes"), directed_connection_key_doc);
}

}  // namespace wexa::bindings

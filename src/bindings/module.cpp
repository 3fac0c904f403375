// Entry point of _libwexa: the module docstring and the registrations, in
// the order that help(_libwexa) lists them.
#include "bindings.hpp"

NB_MODULE(_libwexa, m) {
  using namespace wexa::bindings;
  m.doc() = "_libwexa \xE2\x80\x94 nanobind bindings for libwexa (WEXA rotations, node positions, CCD)";
  bind_undirected_connection_key(m);
  bind_directed_connection_key(m);
  bind_wexa_svd(m);
  bind_deflate(m);
  bind_accumulate_stanza(m);
}

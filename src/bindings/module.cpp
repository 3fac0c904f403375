// Entry point of _libwexa: the module docstring and the registrations, in
// the order that help(_libwexa) lists them.
#include "bindings.hpp"

NB_MODULE(_libwexa, m) {
  using namespace wexa::bindings;
  m.doc() = "_libwexa \xE2\x80\x94 nanobind bindings for libwexa (WEXA rotations, node positions, CCD)";
  bind_wexa_correlation(m);
  bind_node_positions(m);
  bind_directed_node_positions(m);
  bind_directed_node_positions_combine_pairs(m);
  bind_move_nodes_to_unit_circle(m);
  bind_undirected_connection_key(m);
  bind_directed_connection_key(m);
  bind_node_weights_by_key(m);
  bind_node_positions_by_key(m);
  bind_node_centroids_by_key(m);
  bind_move_nodes_to_unit_circle_by_key(m);
  bind_wexa_svd(m);
  bind_deflate(m);
  bind_orthogonal_svd(m);
  bind_complete_rotation(m);
  bind_means_rotation(m);
  bind_generalized_means_rotation(m);
  bind_ccd_window(m);
  bind_accumulate_stanza(m);
}

// One registration function per Python function; module.cpp calls them in
// the module's fixed order.
#pragma once

#include <nanobind/nanobind.h>

namespace wexa::bindings {

// Spelled nanobind::module_ because the nb alias comes from frame.hpp, which this header does not
// include; module.cpp therefore gets by without the array and core headers.
void bind_wexa_correlation(nanobind::module_& m);
void bind_node_positions(nanobind::module_& m);
void bind_directed_node_positions(nanobind::module_& m);
void bind_directed_node_positions_combine_pairs(nanobind::module_& m);
void bind_move_nodes_to_unit_circle(nanobind::module_& m);
void bind_undirected_connection_key(nanobind::module_& m);
void bind_directed_connection_key(nanobind::module_& m);
void bind_node_weights_by_key(nanobind::module_& m);
void bind_node_positions_by_key(nanobind::module_& m);
void bind_node_centroids_by_key(nanobind::module_& m);
void bind_move_nodes_to_unit_circle_by_key(nanobind::module_& m);
void bind_wexa_svd(nanobind::module_& m);
void bind_deflate(nanobind::module_& m);
void bind_orthogonal_svd(nanobind::module_& m);
void bind_complete_rotation(nanobind::module_& m);
void bind_means_rotation(nanobind::module_& m);
void bind_generalized_means_rotation(nanobind::module_& m);
void bind_ccd_window(nanobind::module_& m);
// Declaring a function here exposes nothing by itself: NB_MODULE must also call it, at the
// position where help(_libwexa) should list it. A call whose definition is not linked in fails to
// resolve.
void bind_accumulate_stanza(nanobind::module_& m);

}  // namespace wexa::bindings

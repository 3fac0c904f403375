// One registration function per Python function; module.cpp calls them in
// the module's fixed order.
#pragma once

#include <nanobind/nanobind.h>

namespace wexa::bindings {

void bind_undirected_connection_key(nanobind::module_& m);
void bind_directed_connection_key(nanobind::module_& m);
void bind_wexa_svd(nanobind::module_& m);
void bind_deflate(nanobind::module_& m);
void bind_accumulate_stanza(nanobind::module_& m);

}  // namespace wexa::bindings

// One registration function per Python function; module.cpp calls them in
// the module's fixed order.
#pragma once

#include <nanobind/nanobind.h>

namespace wexa::bindings {

void bind_wexa_correlation(nanobind::module_& m);
void bind_wexa_svd(nanobind::module_& m);
void bind_deflate(nanobind::module_& m);
void bind_orthogonal_svd(nanobind::module_& m);
void bind_complete_rotation(nanobind::module_& m);
void bind_means_rotation(nanobind::module_& m);
void bind_generalized_means_rotation(nanobind::module_& m);
void bind_ccd_window(nanobind::module_& m);

}  // namespace wexa::bindings

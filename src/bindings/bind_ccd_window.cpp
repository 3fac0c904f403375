#include "bindings.hpp"
#include "frame.hpp"

#include "ccd/ccd_window.hpp"

#include <cstdint>
#include <vector>

namespace wexa::bindings {

namespace {

nb::dict ccd_window_result_dict(CcdWindowResult&& r) {
  nb::dict d;
  d["window_size"] = nb::int_(r.window_size);
  d["peak_lag"] = nb::int_(r.peak_lag);
  d["lag"] = array_from_vector(r.lag);
  d["frob"] = array_from_vector(r.frob);
  d["frob_sq_unbiased"] = array_from_vector(r.frob_sq_unbiased);
  d["frob_unbiased_signed"] = array_from_vector(r.frob_unbiased_signed);
  d["total_weight"] = array_from_vector(r.total_weight);
  return d;
}

// Every element becomes a Matrix before any computation starts. The length
// is read again at each step: converting an element can run Python code,
// which could shrink the list under the loop.
std::vector<Matrix> conversations_from_list(const nb::list& conversations) {
  std::vector<Matrix> out;
  for (std::size_t i = 0; i < conversations.size(); ++i) {
    const nb::object item = conversations[i];
    const MatrixArg array = nb::cast<MatrixArg>(item, /*convert=*/true);
    out.push_back(matrix_from_array(array));
  }
  return out;
}

}  // namespace

void bind_ccd_window(nb::module_& m) {
  m.def(
      "ccd_window",
      [](const nb::list& conversations, std::int32_t max_window, std::int32_t min_overlap) {
        const std::vector<Matrix> xs = conversations_from_list(conversations);
        return ccd_window_result_dict(wexa::ccd_window(xs, max_window, min_overlap));
      },
      nb::arg("conversations"), nb::arg("max_window") = 20, nb::arg("min_overlap") = 10);
}

}  // namespace wexa::bindings

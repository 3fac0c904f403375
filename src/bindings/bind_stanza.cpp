#include "bindings.hpp"
#include "frame.hpp"

#include "accumulation/stanza.hpp"
#include "foundations/memory.hpp"

#include <cstdint>
#include <cstring>

namespace wexa::bindings {

namespace {

constexpr const char* accumulate_stanza_doc =
    "Stanza-window accumulation.\n"
    "ordered=False (default): upper-tri co-occurrences, returns (n_rows \xC3\x97 choose_two(n_codes)).\n"
    "ordered=True: directed \xE2\x80\x94 focal row as response, prior window rows as ground,\n"
    "returns (n_rows \xC3\x97 n_codes\xC2\xB2). window_forward is ignored when ordered=True.";

// The row-major n x k array copied as the k x n matrix of its lines, which
// is its memory layout already: a straight copy, no transposition.
Matrix lines_from_array(const MatrixArg& codes) {
  const arma::uword n = codes.shape(0);
  const arma::uword k = codes.shape(1);
  Matrix lines = matrix_for_overwrite(k, n);
  if (lines.n_elem > 0) std::memcpy(lines.memptr(), codes.data(), lines.n_elem * sizeof(double));
  return lines;
}

}  // namespace

void bind_accumulate_stanza(nb::module_& m) {
  m.def(
      "accumulate_stanza",
      [](const MatrixArg& codes, std::int32_t window_back, std::int32_t window_forward, bool binary, bool ordered) {
        const Matrix lines = lines_from_array(codes);
        // The core fills the transposed result, whose memory is the row-major
        // result numpy receives: no second copy of the (large) output.
        return array_adopting_transposed(
            wexa::accumulate_stanza_transposed(lines, window_back, window_forward, binary, ordered));
      },
      nb::arg("codes"), nb::arg("window_back") = 1, nb::arg("window_forward") = 0, nb::arg("binary") = true,
      nb::arg("ordered") = false, accumulate_stanza_doc);
}

}  // namespace wexa::bindings

// Entry point of wexa._engine: the package's compiled passes over whole
// tables. Converts and checks arguments, then runs the core without the
// interpreter lock.
#include "../bindings/frame.hpp"

#include "accumulation/grouped.hpp"
#include "ccd/ccd_null.hpp"

#include <cstdint>
#include <vector>

namespace {

namespace nb = nanobind;
using wexa::Matrix;
using wexa::bindings::MatrixArg;

using IndexArg = nb::ndarray<const std::int64_t, nb::ndim<1>, nb::c_contig, nb::device::cpu>;
using SumsArg = nb::ndarray<double, nb::ndim<2>, nb::c_contig, nb::device::cpu>;

constexpr const char* accumulate_grouped_doc =
    "accumulate_grouped(codes, boundaries, units, n_units, window_back, window_forward=0, binary=True,\n"
    "                   ordered=False, out=None)\n\n"
    "Per-unit sums of the stanza-window connection rows of a table grouped by conversation.\n\n"
    "codes: (n_lines, n_codes) float64, the lines of each conversation in time order, conversations\n"
    "one after another. boundaries: int64, n_conversations + 1 offsets from 0 to n_lines, strictly\n"
    "increasing; conversation c is lines boundaries[c]:boundaries[c + 1]. units: int64, one unit\n"
    "index in [0, n_units) per line. Windows, binary and ordered as accumulate_stanza.\n\n"
    "Returns the (n_units, n_connections) sums; with out (float64, C-contiguous, writable, that\n"
    "shape) the rows are added to out, which is returned. The rows are formed as accumulate_stanza\n"
    "forms them and added in line order, conversation by conversation; nothing is added when an\n"
    "argument is rejected (ValueError). Runs without the interpreter lock.";

constexpr const char* ccd_null_curves_doc =
    "ccd_null_curves(codes, boundaries, max_window, min_overlap, replicates, seed)\n\n"
    "The frob_unbiased_signed curve of ccd_window (lags 0..max_window) for the lines as given and for\n"
    "`replicates` shuffles of the lines within each conversation.\n\n"
    "codes: (n_lines, n_codes) float64, conversations one after another, each in time order.\n"
    "boundaries: int64, n_conversations + 1 offsets from 0 to n_lines, strictly increasing.\n"
    "min_overlap >= 1. Shuffle r is drawn from (seed, r) alone, so the curves do not depend on the\n"
    "number of threads. All curves are computed alike (to rounding, those of ccd_window), so a\n"
    "shuffle that leaves the lines as they were gives exactly the observed curve.\n\n"
    "Returns (observed, null): float64 arrays of shape (max_window + 1,) and (replicates,\n"
    "max_window + 1). ValueError for bad arguments. Runs without the interpreter lock, replicates\n"
    "split over the available cores.";

constexpr const char* ccd_window_with_null_doc =
    "ccd_window_with_null(codes, boundaries, max_window, min_overlap, replicates, seed)\n\n"
    "ccd_window's record of the lines as given and the null curves of ccd_null_curves, from one pass\n"
    "that computes both alike (same arguments, same shuffles).\n\n"
    "Returns a dict with the keys of _libwexa.ccd_window (window_size, peak_lag, lag, frob,\n"
    "frob_sq_unbiased, frob_unbiased_signed, total_weight: lags 0..max_window) and null, float64 of\n"
    "shape (replicates, max_window + 1). Codes that are all 0 or 1 are counted as bits; the values\n"
    "agree with ccd_window to rounding. ValueError for bad arguments. Runs without the interpreter\n"
    "lock, replicates split over the available cores.";

std::vector<std::int64_t> index_vector(const IndexArg& a) {
  const std::int64_t* data = a.data();
  return std::vector<std::int64_t>(data, data + a.shape(0));
}

nb::object accumulate_grouped(const MatrixArg& codes, const IndexArg& boundaries, const IndexArg& units,
                              std::int64_t n_units, std::int32_t window_back, std::int32_t window_forward,
                              bool binary, bool ordered, nb::object out) {
  const Matrix lines = wexa::bindings::transposed_view_of_array(codes);
  const std::vector<std::int64_t> bounds = index_vector(boundaries);
  const std::vector<std::int64_t> unit = index_vector(units);
  const wexa::GroupedLines grouped{lines, bounds, unit, n_units};
  if (out.is_none()) {
    Matrix sums;
    {
      nb::gil_scoped_release unlocked;
      sums = wexa::accumulate_grouped_stanza(grouped, window_back, window_forward, binary, ordered);
    }
    return nb::cast(wexa::bindings::array_adopting_transposed(std::move(sums)));
  }
  // The row-major (n_units, m) buffer is the core's m x n_units layout; the
  // core checks that shape against the table before adding anything.
  // Without conversion: sums added to a converted copy would be lost.
  SumsArg target;
  if (!nb::try_cast(out, target, /*convert=*/false)) {
    throw nb::type_error("accumulate_grouped: out must be a writable, C-contiguous 2-D float64 array");
  }
  const arma::uword rows = target.shape(0);
  const arma::uword cols = target.shape(1);
  Matrix view;
  if (rows > 0 && cols > 0) view = Matrix(target.data(), cols, rows, /*copy_aux_mem=*/false, /*strict=*/true);
  else view.set_size(cols, rows);
  {
    nb::gil_scoped_release unlocked;
    wexa::add_grouped_stanza(grouped, window_back, window_forward, binary, ordered, view);
  }
  return out;
}

nb::tuple ccd_null_curves(const MatrixArg& codes, const IndexArg& boundaries, std::int32_t max_window,
                          std::int32_t min_overlap, std::int64_t replicates, std::uint64_t seed) {
  const Matrix lines = wexa::bindings::transposed_view_of_array(codes);
  const std::vector<std::int64_t> bounds = index_vector(boundaries);
  wexa::CcdNullCurves curves;
  {
    nb::gil_scoped_release unlocked;
    curves = wexa::ccd_null_curves(lines, bounds, max_window, min_overlap, replicates, seed);
  }
  return nb::make_tuple(wexa::bindings::array_from_vector(curves.observed),
                        wexa::bindings::array_adopting_transposed(std::move(curves.null)));
}

nb::dict ccd_window_with_null(const MatrixArg& codes, const IndexArg& boundaries, std::int32_t max_window,
                              std::int32_t min_overlap, std::int64_t replicates, std::uint64_t seed) {
  const Matrix lines = wexa::bindings::transposed_view_of_array(codes);
  const std::vector<std::int64_t> bounds = index_vector(boundaries);
  wexa::CcdNullCurves curves;
  {
    nb::gil_scoped_release unlocked;
    curves = wexa::ccd_null_curves(lines, bounds, max_window, min_overlap, replicates, seed);
  }
  wexa::CcdWindowResult& r = curves.statistics;
  nb::dict d;
  d["window_size"] = nb::int_(r.window_size);
  d["peak_lag"] = nb::int_(r.peak_lag);
  d["lag"] = wexa::bindings::array_from_vector(r.lag);
  d["frob"] = wexa::bindings::array_from_vector(r.frob);
  d["frob_sq_unbiased"] = wexa::bindings::array_from_vector(r.frob_sq_unbiased);
  d["frob_unbiased_signed"] = wexa::bindings::array_from_vector(r.frob_unbiased_signed);
  d["total_weight"] = wexa::bindings::array_from_vector(r.total_weight);
  d["null"] = wexa::bindings::array_adopting_transposed(std::move(curves.null));
  return d;
}

}  // namespace

NB_MODULE(_engine, m) {
  m.doc() = "wexa._engine \xE2\x80\x94 compiled passes of the wexa package over whole tables";
  m.def("accumulate_grouped", &accumulate_grouped, nb::arg("codes"), nb::arg("boundaries"), nb::arg("units"),
        nb::arg("n_units"), nb::arg("window_back"), nb::arg("window_forward") = 0, nb::arg("binary") = true,
        nb::arg("ordered") = false, nb::arg("out") = nb::none(), accumulate_grouped_doc);
  m.def("ccd_null_curves", &ccd_null_curves, nb::arg("codes"), nb::arg("boundaries"), nb::arg("max_window"),
        nb::arg("min_overlap"), nb::arg("replicates"), nb::arg("seed"), ccd_null_curves_doc);
  m.def("ccd_window_with_null", &ccd_window_with_null, nb::arg("codes"), nb::arg("boundaries"),
        nb::arg("max_window"), nb::arg("min_overlap"), nb::arg("replicates"), nb::arg("seed"),
        ccd_window_with_null_doc);
}

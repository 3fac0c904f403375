// Entry point of wexa._engine: the package's compiled passes over whole
// tables. Converts and checks arguments, then runs the core without the
// interpreter lock.
#include "../bindings/frame.hpp"

#include "accumulation/grouped.hpp"
#include "ccd/ccd_null.hpp"
#include "permutation/relabelling.hpp"

#include <cstdint>
#include <memory>
#include <utility>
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

// The relabellings of the group tests and the means-axis test over them.
using CodesArg = nb::ndarray<const std::int32_t, nb::ndim<1>, nb::c_contig, nb::device::cpu>;
using CodeRowsArg = nb::ndarray<const std::int32_t, nb::ndim<2>, nb::c_contig, nb::device::cpu>;

constexpr const char* relabelled_means_welch_doc =
    "relabelled_means_welch(profiles, cluster, codes, code_a)\n\n"
    "|Welch's t| between groups a and b on the axis through their mean profiles, per relabelling.\n\n"
    "profiles: (n, p) float64, the units' centred profiles. cluster: int64, n cluster numbers in\n"
    "[0, k). codes: (count, k) int32; in relabelling r cluster j is in group a when codes[r, j] ==\n"
    "code_a, else in group b.\n\n"
    "Returns count float64 values: NaN where the axis has no length or a group has no unit, the\n"
    "absolute difference of the means where a group has one unit. ValueError when the sizes\n"
    "disagree or a cluster number is outside [0, k). Runs without the interpreter lock, relabellings\n"
    "split over the available cores.";

nb::object relabelled_means_welch(const MatrixArg& profiles, const IndexArg& cluster, const CodeRowsArg& codes,
                                  std::int32_t code_a) {
  const Matrix units = wexa::bindings::transposed_view_of_array(profiles);
  const std::vector<std::int64_t> ids = index_vector(cluster);
  const std::int64_t k = static_cast<std::int64_t>(codes.shape(1));
  const std::int32_t* data = codes.data();
  const std::vector<std::int32_t> rows(data, data + codes.shape(0) * codes.shape(1));
  wexa::ColVec values;
  {
    nb::gil_scoped_release unlocked;
    values = wexa::relabelled_means_welch(units, ids, k, rows, code_a);
  }
  return nb::cast(wexa::bindings::array_from_vector(values));
}

constexpr const char* relabelled_group_sums_doc =
    "relabelled_group_sums(values, codes, levels)\n\n"
    "Per relabelling and level, the sums of the rows of values ((k, m) float64, a row per cluster)\n"
    "of the clusters whose code (codes: (count, k) int32, each in [0, levels)) is that level.\n\n"
    "Returns a (count, levels, m) float64 array: narrow rows (m < 16) added in cluster order, wide\n"
    "ones by products per block of relabellings (the last level the total less the others). ValueError when\n"
    "the shapes disagree or a code lies outside [0, levels). Runs without the interpreter lock,\n"
    "relabellings split over the available cores.";

nb::object relabelled_group_sums(const MatrixArg& values, const CodeRowsArg& codes, std::int64_t levels) {
  const Matrix clusters = wexa::bindings::transposed_view_of_array(values);
  if (codes.shape(1) != clusters.n_cols) {
    throw nb::value_error("relabelled_group_sums: codes must hold one code per row of values");
  }
  const std::int32_t* data = codes.data();
  const std::vector<std::int32_t> rows(data, data + codes.shape(0) * codes.shape(1));
  const std::size_t count = codes.shape(0);
  Matrix sums;
  {
    nb::gil_scoped_release unlocked;
    sums = wexa::relabelled_group_sums(clusters, rows, levels);
  }
  nb::object flat = nb::cast(wexa::bindings::array_adopting_transposed(std::move(sums)));
  return flat.attr("reshape")(nb::make_tuple(count, levels, static_cast<std::size_t>(clusters.n_rows)));
}

}  // namespace

NB_MODULE(_engine, m) {
  m.doc() = "wexa._engine \xE2\x80\x94 compiled passes of the wexa package over whole tables";
  m.def("accumulate_grouped", &accumulate_grouped, nb::arg("codes"), nb::arg("boundaries"), nb::arg("units"),
        nb::arg("n_units"), nb::arg("window_back"), nb::arg("window_forward") = 0, nb::arg("binary") = true,
        nb::arg("ordered") = false, nb::arg("out") = nb::none(), accumulate_grouped_doc);
  m.def("ccd_null_curves", &ccd_null_curves, nb::arg("codes"), nb::arg("boundaries"), nb::arg("max_window"),
        nb::arg("min_overlap"), nb::arg("replicates"), nb::arg("seed"), ccd_null_curves_doc);
  m.def("relabelled_means_welch", &relabelled_means_welch, nb::arg("profiles"), nb::arg("cluster"), nb::arg("codes"),
        nb::arg("code_a"), relabelled_means_welch_doc);
  m.def("relabelled_group_sums", &relabelled_group_sums, nb::arg("values"), nb::arg("codes"), nb::arg("levels"),
        relabelled_group_sums_doc);
}

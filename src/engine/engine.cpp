// Entry point of wexa._engine: the package's compiled passes over whole
// tables. Converts and checks arguments, then runs the core without the
// interpreter lock.
#include "../bindings/frame.hpp"

#include "accumulation/grouped.hpp"
#include "ccd/ccd_null.hpp"
#include "contributions/kept_lines.hpp"
#include "permutation/relabelling.hpp"
#include "text/float_text.hpp"

#include <cstdint>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <utility>
#include <vector>

namespace {

namespace nb = nanobind;
using wexa::Matrix;
using wexa::bindings::MatrixArg;

using IndexArg = nb::ndarray<const std::int64_t, nb::ndim<1>, nb::c_contig, nb::device::cpu>;
using SumsArg = nb::ndarray<double, nb::ndim<2>, nb::c_contig, nb::device::cpu>;

// Python's help shows this text under the signature that nanobind builds from the nb::arg list, so
// the defaults written here by hand have to change together with those in NB_MODULE. The same
// holds for the other docstrings.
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

// Rank example for one unit and connection: contributions with weights 2, 1, 1 and tie keys 9, 5,
// 3 under keep=2 leave the weight 2 first and then the weight 1 with key 3, since weight is
// compared before the key.
constexpr const char* keep_strongest_lines_doc =
    "keep_strongest_lines(codes, boundaries, units, n_units, ties, window_back, binary=True, ordered=False,\n"
    "                     keep=1, with_sums=False, numbered=False)\n\n"
    "Per unit and connection, the `keep` strongest contributions of the lines to the sums of\n"
    "accumulate_grouped (back windows, window_forward 0), each with the earlier line that brought the\n"
    "other code.\n\n"
    "codes, boundaries, units, n_units as accumulate_grouped; ties: int64, one key per line; keep >= 1.\n"
    "A contribution is a nonzero entry of a line's accumulate_stanza row (the same bits), recorded for\n"
    "the line's unit. Rank: larger weight first (NaN last), then the smaller tie key (pass the data\n"
    "rows: among equal weights, and in binary mode every weight is 1, the earlier data row wins), then\n"
    "the earlier line. Earlier line: the latest line before the focal one inside its window carrying\n"
    "(value > 0) the code of the connection that the focal line lacks; the focal line itself when it\n"
    "carries both codes (ordered a -> b: when it carries the ground code a; a -> a: always the latest\n"
    "earlier line with a).\n\n"
    "Returns a dict of equal-length arrays sorted by unit, connection and rank: unit, connection,\n"
    "conversation, focal and earlier (int64 line positions in codes), weight (float64); with_sums adds\n"
    "sums, the (n_units, n_connections) result of accumulate_grouped on the same arguments, made from\n"
    "the same rows in the same pass (the same bits). numbered gives, in place of focal and earlier,\n"
    "line and earlier_line (1-based places in the conversation) and row and earlier_row (the lines'\n"
    "ties + 1: pass the data rows as ties; each must lie in [0, 2**63 - 1)). ValueError for\n"
    "bad arguments. Runs without the interpreter lock, units split over the available cores.";

// Hands a vector's elements to NumPy without copying them: the vector moves to the heap and a
// capsule that deletes it becomes the array's owner. The allocator is a template parameter because
// the deleter must cast back to the exact vector type.
template <typename T, typename Allocator>
nb::ndarray<nb::numpy, T, nb::ndim<1>> owned_array(std::vector<T, Allocator>&& v) {
  using Vector = std::vector<T, Allocator>;
  // The unique_ptr covers the steps up to the capsule: if creating that throws, the vector is
  // still freed.
  auto owned = std::make_unique<Vector>(std::move(v));
  T* data = owned->data();
  const std::size_t n = owned->size();
  nb::capsule owner(owned.get(), [](void* p) noexcept { delete static_cast<Vector*>(p); });
  // Ownership passes here. Releasing before the capsule exists would leak the vector if its
  // creation threw; not releasing at all would delete the vector twice.
  owned.release();
  // The array holds its own reference to the capsule, so the memory outlives the local handle and
  // is freed when the last array using it goes.
  return nb::ndarray<nb::numpy, T, nb::ndim<1>>(data, {n}, owner);
}

constexpr const char* ccd_window_with_null_doc =
    "ccd_window_with_null(codes, boundaries, max_window, min_overlap, replicates, seed)\n\n"
    "ccd_window's record of the lines as given and the null curves of ccd_null_curves, from one pass\n"
    "that computes both alike (same arguments, same shuffles).\n\n"
    "Returns a dict with the keys of _libwexa.ccd_window (window_size, peak_lag, lag, frob,\n"
    "frob_sq_unbiased, frob_unbiased_signed, total_weight: lags 0..max_window) and null, float64 of\n"
    "shape (replicates, max_window + 1). Codes that are all 0 or 1 are counted as bits; the values\n"
    "agree with ccd_window to rounding. ValueError for bad arguments. Runs without the interpreter\n"
    "lock, replicates split over the available cores.";

// Copies the array while the interpreter lock is still held, so another Python thread that writes
// to it during the unlocked pass cannot change offsets or indices the core is using. Plain pointer
// arithmetic suffices because IndexArg admits contiguous arrays alone.
std::vector<std::int64_t> index_vector(const IndexArg& a) {
  const std::int64_t* data = a.data();
  return std::vector<std::int64_t>(data, data + a.shape(0));
}

// Two ways out: without out, the core builds a fresh matrix that becomes the result; with out, it
// adds into the caller's own buffer, so that successive calls can accumulate several tables into
// one array.
nb::object accumulate_grouped(const MatrixArg& codes, const IndexArg& boundaries, const IndexArg& units,
                              std::int64_t n_units, std::int32_t window_back, std::int32_t window_forward,
                              bool binary, bool ordered, nb::object out) {
  // A row-major (n_lines, n_codes) table is read as a column-major n_codes x n_lines matrix, which
  // makes each line one contiguous column. With 2 codes, entry [2, 1] of the array is flat element
  // 2 * 2 + 1 = 5, the matrix entry (1, 2).
  const Matrix lines = wexa::bindings::transposed_view_of_array(codes);
  const std::vector<std::int64_t> bounds = index_vector(boundaries);
  const std::vector<std::int64_t> unit = index_vector(units);
  const wexa::GroupedLines grouped{lines, bounds, unit, n_units};
  if (out.is_none()) {
    Matrix sums;
    {
      // The lock is given up for the inner block alone. Its end takes the lock back, also when the
      // core throws, because both building the array and raising the Python exception need it.
      // Hence sums is declared outside the block.
      nb::gil_scoped_release unlocked;
      sums = wexa::accumulate_grouped_stanza(grouped, window_back, window_forward, binary, ordered);
    }
    return nb::cast(wexa::bindings::array_adopting_transposed(std::move(sums)));
  }
  // The row-major (n_units, m) buffer is the core's m x n_units layout; the
  // core checks that shape against the table before adding anything.
  // Without conversion: sums added to a converted copy would be lost.
  SumsArg target;
  // The element type of SumsArg is not const, so a read-only array fails this cast as well, as
  // does a float32 one. The TypeError leaves before anything has been added.
  if (!nb::try_cast(out, target, /*convert=*/false)) {
    throw nb::type_error("accumulate_grouped: out must be a writable, C-contiguous 2-D float64 array");
  }
  const arma::uword rows = target.shape(0);
  const arma::uword cols = target.shape(1);
  Matrix view;
  // Wraps out's buffer with the dimensions swapped: an out of shape (3, 4) becomes 4 x 3, and
  // view(c, u) is flat element c + 4 * u, which is out[u, c]. The move into view has to carry the
  // pointer over, not the elements, and strict keeps the matrix from being resized onto other
  // memory. An empty out takes the other branch, where a matrix of the same swapped shape still
  // lets the core check it: (0, 4) gives 4 x 0.
  if (rows > 0 && cols > 0) view = Matrix(target.data(), cols, rows, /*copy_aux_mem=*/false, /*strict=*/true);
  else view.set_size(cols, rows);
  {
    // Other Python threads can still reach out while the lock is off, so a caller must not read or
    // write it elsewhere until the call returns.
    nb::gil_scoped_release unlocked;
    wexa::add_grouped_stanza(grouped, window_back, window_forward, binary, ordered, view);
  }
  // Returns the object that was passed in, not a new array over the same memory, so the result and
  // out are identical in Python.
  return out;
}

// The core fills parallel vectors in which element i of each describes the same kept contribution;
// they leave as the arrays of one dict. The flags decide its keys: numbered swaps focal and
// earlier for four numbering arrays, and with_sums adds sums.
nb::dict keep_strongest_lines(const MatrixArg& codes, const IndexArg& boundaries, const IndexArg& units,
                              std::int64_t n_units, const IndexArg& ties, std::int32_t window_back, bool binary,
                              bool ordered, std::int64_t keep, bool with_sums, bool numbered) {
  const Matrix lines = wexa::bindings::transposed_view_of_array(codes);
  const std::vector<std::int64_t> bounds = index_vector(boundaries);
  const std::vector<std::int64_t> unit = index_vector(units);
  const std::vector<std::int64_t> tie = index_vector(ties);
  const wexa::GroupedLines grouped{lines, bounds, unit, n_units};
  wexa::KeptLines kept;
  wexa::KeptLineNumbers numbers;
  Matrix sums;
  {
    nb::gil_scoped_release unlocked;
    // sums is an output argument of the first call alone. Without with_sums it stays empty, which
    // is why the key is left out below instead of holding an empty array.
    kept = with_sums ? wexa::keep_strongest_lines_and_sums(grouped, tie, window_back, binary, ordered, keep, sums)
                     : wexa::keep_strongest_lines(grouped, tie, window_back, binary, ordered, keep);
    if (numbered) {
      // Numbering reads kept, so it must run before the vectors are moved out below. With bounds
      // 0, 3, 7, position 4 lies in the second conversation at place 4 - 3 + 1 = 2; a tie key of
      // 10 gives row 11.
      numbers = wexa::number_kept_lines(kept, bounds, tie);
    }
  }
  nb::dict out;
  if (with_sums) out["sums"] = wexa::bindings::array_adopting_transposed(std::move(sums));
  // From here on each move empties a member of kept, so nothing may read that member afterwards.
  out["unit"] = owned_array(std::move(kept.unit));
  out["connection"] = owned_array(std::move(kept.connection));
  out["conversation"] = owned_array(std::move(kept.conversation));
  if (numbered) {
    out["line"] = owned_array(std::move(numbers.line));
    out["row"] = owned_array(std::move(numbers.row));
    out["earlier_line"] = owned_array(std::move(numbers.earlier_line));
    out["earlier_row"] = owned_array(std::move(numbers.earlier_row));
  } else {
    out["focal"] = owned_array(std::move(kept.focal));
    out["earlier"] = owned_array(std::move(kept.earlier));
  }
  out["weight"] = owned_array(std::move(kept.weight));
  return out;
}

// Makes the same core call as ccd_window_with_null but returns just the observed curve and the
// null curves, leaving the full record of statistics behind.
nb::tuple ccd_null_curves(const MatrixArg& codes, const IndexArg& boundaries, std::int32_t max_window,
                          std::int32_t min_overlap, std::int64_t replicates, std::uint64_t seed) {
  const Matrix lines = wexa::bindings::transposed_view_of_array(codes);
  const std::vector<std::int64_t> bounds = index_vector(boundaries);
  wexa::CcdNullCurves curves;
  {
    nb::gil_scoped_release unlocked;
    curves = wexa::ccd_null_curves(lines, bounds, max_window, min_overlap, replicates, seed);
  }
  // Each replicate is a column in the core and a row in Python: max_window 4 with 100 replicates
  // is 5 x 100 there and (100, 5) here.
  return nb::make_tuple(wexa::bindings::array_from_vector(curves.observed),
                        wexa::bindings::array_adopting_transposed(std::move(curves.null)));
}

// The relabellings of the group tests and the means-axis test over them.
using CodesArg = nb::ndarray<const std::int32_t, nb::ndim<1>, nb::c_contig, nb::device::cpu>;
using CodeRowsArg = nb::ndarray<const std::int32_t, nb::ndim<2>, nb::c_contig, nb::device::cpu>;

// If the units of group a project to 1 and 3 and those of b to 5 and 7, the means are 2 and 6,
// both sample variances are 2, and the value is 4 / sqrt(2/2 + 2/2), about 2.83. Any code other
// than code_a counts as b, so codes with several levels become one level against the rest.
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
  // The cluster count is the width of codes, not an argument of its own, so it cannot disagree
  // with the table.
  const std::int64_t k = static_cast<std::int64_t>(codes.shape(1));
  const std::int32_t* data = codes.data();
  // The codes are flattened row by row: cluster j of relabelling r is element r * k + j, so with k
  // = 3, r = 2 and j = 1 it is element 7. The number of relabellings is not passed on; it is
  // implied by the length and k.
  const std::vector<std::int32_t> rows(data, data + codes.shape(0) * codes.shape(1));
  wexa::ColVec values;
  {
    nb::gil_scoped_release unlocked;
    values = wexa::relabelled_means_welch(units, ids, k, rows, code_a);
  }
  return nb::cast(wexa::bindings::array_from_vector(values));
}

// With rows (1, 2), (3, 4), (5, 6) and codes 0, 1, 0, level 0 sums to (6, 8) and level 1 to (3,
// 4). Taken as the total less the others, the last level is (9, 12) - (6, 8); with inexact values
// this can round differently from direct addition.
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
  // The core receives the codes as a flat list without their width, so the width has to be checked
  // here. For 4 clusters, a (2, 6) table has 12 entries and could pass for three relabellings of
  // 4.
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
  // Sums come back as a two-dimensional array and are given their third axis here. Entry [r, l, c]
  // is flat element (r * levels + l) * m + c: with levels 2 and m 3, entry [1, 1, 2] is element
  // 11. The matrix is transposed, so its n_rows is m.
  nb::object flat = nb::cast(wexa::bindings::array_adopting_transposed(std::move(sums)));
  return flat.attr("reshape")(nb::make_tuple(count, levels, static_cast<std::size_t>(clusters.n_rows)));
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
  // A reference into curves, so the record is not copied and curves must stay alive while r is
  // used. Moving curves.null out at the end leaves this member untouched.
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

constexpr const char* float_lines_doc =
    "float_lines(values, prefixes)\n\n"
    "The lines of a CSV table whose last columns are values ((n, k) float64): line r is prefixes[r]\n"
    "(the text of the columns before, with its comma; an empty list: none), then each value as\n"
    "Python's repr writes it (NaN as an empty field), separated by commas, then a line end.\n\n"
    "Returns bytes (UTF-8). ValueError when prefixes is neither empty nor one per row. Formats\n"
    "without the interpreter lock, rows split over the available cores.";

// Formats the rows into separate parts, then joins them in one bytes object of exactly the right
// size. Rows (1.0, NaN) and (0.5, 2.0) with prefixes "a," and "b," give "a,1.0," and "b,0.5,2.0",
// each followed by a line end.
nb::bytes float_lines(const MatrixArg& values, const std::vector<std::string>& prefixes) {
  const std::size_t rows = values.shape(0);
  // The core makes this check too, under its own name; made here, the error names the function the
  // Python caller used.
  if (!prefixes.empty() && prefixes.size() != rows) {
    throw nb::value_error("float_lines: prefixes must be empty or hold one text per row of values");
  }
  std::vector<wexa::OverwriteVector<char>> parts;
  {
    nb::gil_scoped_release unlocked;
    // The formatter reads the array's memory directly and steps n_cols elements per row, so values
    // must be row-major without gaps and must not be written to by other threads meanwhile.
    parts = wexa::float_lines_parts(values.data(), rows, values.shape(1), prefixes);
  }
  std::size_t total = 0;
  for (const auto& part : parts) total += part.size();
  // Python sizes are signed, so a total above this limit would turn negative in the cast below.
  if (total > static_cast<std::size_t>(PY_SSIZE_T_MAX)) throw std::length_error("float_lines: the text is too long");
  // One copy of the parts, into the bytes object itself, which nothing else
  // can see until it is returned.
  nb::bytes text = nb::steal<nb::bytes>(PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(total)));
  // A failed allocation returns null with the Python error already set, which python_error carries
  // on. The test must precede PyBytes_AS_STRING, which does not check its argument.
  if (!text.is_valid()) throw nb::python_error();
  char* at = PyBytes_AS_STRING(text.ptr());
  {
    nb::gil_scoped_release unlocked;
    // The parts are in row order, so copying them one after another yields the text and fills
    // every byte of the uninitialised object. Without rows there are no parts, and Python's shared
    // empty bytes object is left unwritten.
    for (const auto& part : parts) {
      std::memcpy(at, part.data(), part.size());
      at += part.size();
    }
  }
  return text;
}

}  // namespace

// The module name must match the name of the built library for the import to find it. The nb::arg
// names are tied to the C++ parameters by position, so reordering parameters of the same type
// means reordering the names as well.
NB_MODULE(_engine, m) {
  m.doc() = "wexa._engine \xE2\x80\x94 compiled passes of the wexa package over whole tables";
  // out is bound as a plain object, so nanobind neither converts nor rejects it;
  // accumulate_grouped does the checking and words the error.
  m.def("accumulate_grouped", &accumulate_grouped, nb::arg("codes"), nb::arg("boundaries"), nb::arg("units"),
        nb::arg("n_units"), nb::arg("window_back"), nb::arg("window_forward") = 0, nb::arg("binary") = true,
        nb::arg("ordered") = false, nb::arg("out") = nb::none(), accumulate_grouped_doc);
  m.def("keep_strongest_lines", &keep_strongest_lines, nb::arg("codes"), nb::arg("boundaries"), nb::arg("units"),
        nb::arg("n_units"), nb::arg("ties"), nb::arg("window_back"), nb::arg("binary") = true,
        nb::arg("ordered") = false, nb::arg("keep") = 1, nb::arg("with_sums") = false, nb::arg("numbered") = false,
        keep_strongest_lines_doc);
  m.def("ccd_null_curves", &ccd_null_curves, nb::arg("codes"), nb::arg("boundaries"), nb::arg("max_window"),
        nb::arg("min_overlap"), nb::arg("replicates"), nb::arg("seed"), ccd_null_curves_doc);
  m.def("relabelled_means_welch", &relabelled_means_welch, nb::arg("profiles"), nb::arg("cluster"), nb::arg("codes"),
        nb::arg("code_a"), relabelled_means_welch_doc);
  m.def("relabelled_group_sums", &relabelled_group_sums, nb::arg("values"), nb::arg("codes"), nb::arg("levels"),
        relabelled_group_sums_doc);
  m.def("ccd_window_with_null", &ccd_window_with_null, nb::arg("codes"), nb::arg("boundaries"),
        nb::arg("max_window"), nb::arg("min_overlap"), nb::arg("replicates"), nb::arg("seed"),
        ccd_window_with_null_doc);
  // prefixes has no default, so a caller without leading columns passes an empty list.
  m.def("float_lines", &float_lines, nb::arg("values"), nb::arg("prefixes"), float_lines_doc);
}

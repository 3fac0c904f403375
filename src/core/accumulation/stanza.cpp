#include "accumulation/stanza.hpp"

#include "foundations/counts.hpp"
#include "foundations/empty_shapes.hpp"
#include "foundations/errors.hpp"
#include "foundations/finiteness.hpp"
#include "foundations/memory.hpp"
#include "foundations/parallel.hpp"
#include "foundations/vector_clones.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <functional>
#include <limits>
#include <stdexcept>
#include <vector>

namespace wexa {

namespace {

constexpr const char* operation = "accumulate_stanza";

// While the magnitudes of a code's integer values add up to less than 2^53,
// every partial sum of them is an integer of at most 2^53 and therefore
// exact: a block of lines sums to the same double in any order, so a running
// sum equals Armadillo's two-accumulator column sum bit for bit.
constexpr double exact_sum_limit = 9007199254740992.0;  // 2^53

// The largest element count an array of doubles can have here; Armadillo
// rejects larger requests with a logic error, not an allocation error.
constexpr std::uint64_t max_elements = std::numeric_limits<std::ptrdiff_t>::max() / sizeof(double);

// How the window sums of each code are formed. Codes in neither list hold
// integers only, exactly summed: their sums are added and removed as the
// window moves. Tallied codes hold integers and NaN/Inf: a running finite part
// plus counts of the non-finite values. Literal codes hold anything else and
// are summed in Armadillo's own order (see LiteralSums).
struct CodePlan {
  std::vector<arma::uword> tallied;
  std::vector<arma::uword> literal;
};

// Non-finite values decide a sum whatever its order: NaN, or +Inf with -Inf,
// give NaN, otherwise an infinity wins; only a finite block has a finite sum.
struct Tally {
  double finite = 0.0;
  std::int64_t nan = 0;
  std::int64_t pos_inf = 0;
  std::int64_t neg_inf = 0;
};

void tally_add(Tally& t, double v) {
  if (std::isnan(v)) {
    ++t.nan;
  } else if (std::isinf(v)) {
    ++(v > 0 ? t.pos_inf : t.neg_inf);
  } else {
    t.finite += v;
  }
}

void tally_remove(Tally& t, double v) {
  if (std::isnan(v)) {
    --t.nan;
  } else if (std::isinf(v)) {
    --(v > 0 ? t.pos_inf : t.neg_inf);
  } else {
    t.finite -= v;
  }
}

double tally_sum(const Tally& t) {
  if (t.nan > 0 || (t.pos_inf > 0 && t.neg_inf > 0)) return std::numeric_limits<double>::quiet_NaN();
  if (t.pos_inf > 0) return std::numeric_limits<double>::infinity();
  if (t.neg_inf > 0) return -std::numeric_limits<double>::infinity();
  return t.finite;
}

// |v| is an integer: at or above 2^52 every double is one; below, adding and
// removing 2^52 rounds |v| to the nearest integer. False for NaN.
inline bool integral_magnitude(double a) {
  constexpr double two_52 = 4503599627370496.0;
  return a >= two_52 || (a + two_52) - two_52 == a;
}

// Whether code c's finite values are integers whose magnitudes add up to less
// than 2^53, and whether it has any non-finite value.
void inspect_code(const Matrix& lines, arma::uword c, bool& exact, bool& non_finite) {
  const arma::uword k = lines.n_rows;
  const arma::uword n = lines.n_cols;
  const double* x = lines.memptr() + c;
  double magnitude = 0.0;
  exact = true;
  non_finite = false;
  for (arma::uword j = 0; j < n; ++j, x += k) {
    if (!is_finite_value(*x)) {
      non_finite = true;
      continue;
    }
    const double a = std::abs(*x);
    exact = exact && integral_magnitude(a);
    magnitude += a;
  }
  exact = exact && magnitude < exact_sum_limit;
}

// Decides, code by code, whether its sums can run. One branch-free pass over
// all codes settles the common case; only a code that fails it (a
// non-integer, a non-finite value or a large total) is looked at again.
CodePlan plan_code_sums(const Matrix& lines) {
  const arma::uword k = lines.n_rows;
  const arma::uword n = lines.n_cols;
  std::vector<double> magnitude(k, 0.0);
  std::vector<unsigned char> integral(k, 1);
  const double* line = lines.memptr();
  for (arma::uword j = 0; j < n; ++j, line += k) {
    for (arma::uword c = 0; c < k; ++c) {
      const double a = std::abs(line[c]);
      integral[c] &= static_cast<unsigned char>(integral_magnitude(a));
      magnitude[c] += a;
    }
  }
  CodePlan plan;
  for (arma::uword c = 0; c < k; ++c) {
    // Rounding is monotone, so the computed total reaches 2^53 exactly when
    // some exact partial total does; an infinity or NaN fails as well.
    if (integral[c] && magnitude[c] < exact_sum_limit) continue;
    bool exact = false;
    bool non_finite = false;
    inspect_code(lines, c, exact, non_finite);
    if (!exact) {
      plan.literal.push_back(c);
    } else if (non_finite) {
      plan.tallied.push_back(c);
    }
  }
  return plan;
}

// Armadillo's sum(X, 0) runs two accumulators from +0 down a column, the
// lines at even offsets from the block's first line into one, those at odd
// offsets into the other, and adds them at the end. Each accumulator only
// ever grows at the end, so while a window keeps its first line its sums are
// extended line by line (an unbounded window_back costs O(1) per line);
// when the first line moves they are formed afresh (O(window)).
struct LiteralSums {
  std::vector<double> even;  // per literal code, in plan order
  std::vector<double> odd;
};

void extend_literal_sums(LiteralSums& s, const double* lines, arma::uword k, const CodePlan& plan,
                         std::int64_t first, std::int64_t from, std::int64_t end) {
  const std::size_t count = plan.literal.size();
  for (std::int64_t j = from; j < end; ++j) {
    const double* line = lines + static_cast<arma::uword>(j) * k;
    std::vector<double>& acc = (j - first) % 2 == 0 ? s.even : s.odd;
    for (std::size_t q = 0; q < count; ++q) acc[q] += line[plan.literal[q]];
  }
}

// Column sums of the lines [first, end) of a window that only moves forward:
// each line is added once and removed once, whatever the window's length.
struct RunningSums {
  std::int64_t first = 0;
  std::int64_t end = 0;
  std::vector<double> sums;    // per code; the window's sums once settled
  std::vector<Tally> tallies;  // per tallied code, in plan order
  LiteralSums literal;         // over [first, end) as well
};

RunningSums running_sums(arma::uword k, const CodePlan& plan) {
  RunningSums w;
  w.sums.assign(k, 0.0);
  w.tallies.assign(plan.tallied.size(), Tally{});
  w.literal.even.assign(plan.literal.size(), 0.0);
  w.literal.odd.assign(plan.literal.size(), 0.0);
  return w;
}

// Moves the window to [first, end), neither bound moving back, and leaves
// every code's sum over it in w.sums.
void move_window(RunningSums& w, const double* lines, arma::uword k, const CodePlan& plan, std::int64_t first,
                 std::int64_t end) {
  const bool same_first = first == w.first;
  const std::int64_t old_end = w.end;
  if (first >= w.end) {
    // No line in common: start afresh rather than add lines to remove them.
    std::fill(w.sums.begin(), w.sums.end(), 0.0);
    std::fill(w.tallies.begin(), w.tallies.end(), Tally{});
    w.first = w.end = first;
  }
  double* sums = w.sums.data();
  const double* added = lines + static_cast<arma::uword>(w.end) * k;
  const double* removed = lines + static_cast<arma::uword>(w.first) * k;
  const std::int64_t added_count = end - w.end;
  const std::int64_t removed_count = first - w.first;
  for (std::int64_t j = 0; j < added_count; ++j, added += k) {
    for (arma::uword c = 0; c < k; ++c) sums[c] += added[c];
  }
  for (std::int64_t j = 0; j < removed_count; ++j, removed += k) {
    for (arma::uword c = 0; c < k; ++c) sums[c] -= removed[c];
  }
  if (!plan.tallied.empty()) {
    for (std::int64_t j = w.end; j < end; ++j) {
      const double* line = lines + static_cast<arma::uword>(j) * k;
      for (std::size_t q = 0; q < plan.tallied.size(); ++q) tally_add(w.tallies[q], line[plan.tallied[q]]);
    }
    for (std::int64_t j = w.first; j < first; ++j) {
      const double* line = lines + static_cast<arma::uword>(j) * k;
      for (std::size_t q = 0; q < plan.tallied.size(); ++q) tally_remove(w.tallies[q], line[plan.tallied[q]]);
    }
    // The running entries of these codes carry no meaning; overwrite them.
    for (std::size_t q = 0; q < plan.tallied.size(); ++q) sums[plan.tallied[q]] = tally_sum(w.tallies[q]);
  }
  w.first = first;
  w.end = end;
  if (plan.literal.empty()) return;
  if (same_first) {
    extend_literal_sums(w.literal, lines, k, plan, first, old_end, end);
  } else {
    std::fill(w.literal.even.begin(), w.literal.even.end(), 0.0);
    std::fill(w.literal.odd.begin(), w.literal.odd.end(), 0.0);
    extend_literal_sums(w.literal, lines, k, plan, first, first, end);
  }
  for (std::size_t q = 0; q < plan.literal.size(); ++q) sums[plan.literal[q]] = w.literal.even[q] + w.literal.odd[q];
}

// First line of the window of line i (window_back >= 0).
std::int64_t window_first(std::int64_t i, std::int32_t window_back) {
  if (window_back == unbounded_window) return 0;
  if (window_back == 0) return i;
  return std::max<std::int64_t>(0, i - window_back + 1);
}

// Last line of the undirected window of line i (window_forward >= 0).
std::int64_t window_last(std::int64_t i, std::int64_t n, std::int32_t window_forward) {
  if (window_forward == unbounded_window || i + window_forward >= n) return n - 1;
  return i + window_forward;
}

// The row writers produce nearly all the output, so they are also compiled
// for wider vectors, picked at load time where the processor has them. Their
// arithmetic is element by element with no contraction into fused
// multiply-adds, so every version gives the same bits.

template <bool Binary>
inline double binary_step(double v) {
  if constexpr (Binary) {
    return v > 0.0 ? 1.0 : v;
  } else {
    return v;
  }
}

// Writes a row element, or adds it to what the destination holds: grouped
// accumulation sums the rows of a unit's lines in place.
template <bool Add>
inline void store(double& o, double v) {
  if constexpr (Add) {
    o += v;
  } else {
    o = v;
  }
}

// One row of the undirected layout: the pair products of the window's sums t,
// less those of the leading sums l and of the trailing sums r where present.
template <bool Lead, bool Trail, bool Binary, bool Add>
WEXA_VECTOR_CLONES void write_undirected_row(double* __restrict out, const double* __restrict t,
                                             const double* __restrict l, const double* __restrict r, arma::uword k) {
  for (arma::uword b = 1; b < k; ++b) {
    const double tb = t[b];
    const double lb = l[b];
    const double rb = r[b];
    double* o = out + b * (b - 1) / 2;
    for (arma::uword a = 0; a < b; ++a) {
      double v = tb * t[a];
      if constexpr (Lead) v = v - lb * l[a];
      if constexpr (Trail) v = v - rb * r[a];
      store<Add>(o[a], binary_step<Binary>(v));
    }
  }
}

using UndirectedRowWriter = void (*)(double*, const double*, const double*, const double*, arma::uword);

// Indexed by 8 * add + 4 * lead + 2 * trail + binary.
constexpr UndirectedRowWriter undirected_row_writers[16] = {
    &write_undirected_row<false, false, false, false>, &write_undirected_row<false, false, true, false>,
    &write_undirected_row<false, true, false, false>,  &write_undirected_row<false, true, true, false>,
    &write_undirected_row<true, false, false, false>,  &write_undirected_row<true, false, true, false>,
    &write_undirected_row<true, true, false, false>,   &write_undirected_row<true, true, true, false>,
    &write_undirected_row<false, false, false, true>,  &write_undirected_row<false, false, true, true>,
    &write_undirected_row<false, true, false, true>,   &write_undirected_row<false, true, true, true>,
    &write_undirected_row<true, false, false, true>,   &write_undirected_row<true, false, true, true>,
    &write_undirected_row<true, true, false, true>,    &write_undirected_row<true, true, true, true>,
};

// One row of the ordered layout: column b k + a holds g[a] f[b] plus half
// the within-line product f[a] f[b], which is zero on the diagonal, so a
// code's link to itself comes only from the earlier lines.
// Armadillo's outer products accumulate from +0 and so never hold -0; the
// final + 0.0 does the same here (it turns -0 into +0 and changes nothing
// else), which keeps every bit equal to forming G^T F + 0.5 D with them.
// With skip_absent (adding, codes whose sums are finite), a response code b
// absent from the focal line is skipped: its entries g[a] 0 + 0.5 (f[a] 0)
// + 0.0 are all +0.
template <bool Binary, bool Add>
WEXA_VECTOR_CLONES void write_ordered_row(double* __restrict out, const double* __restrict g,
                                          const double* __restrict f, arma::uword k, bool skip_absent) {
  for (arma::uword b = 0; b < k; ++b) {
    const double fb = f[b];
    double* o = out + b * k;
    if constexpr (Add) {
      if (skip_absent && fb == 0.0) continue;
      // The diagonal term differs from the general one, so it cannot be
      // added first and overwritten as below.
      for (arma::uword a = 0; a < k; ++a) {
        o[a] += binary_step<Binary>(a == b ? g[b] * fb + 0.0 : (g[a] * fb + 0.5 * (f[a] * fb)) + 0.0);
      }
    } else {
      for (arma::uword a = 0; a < k; ++a) o[a] = binary_step<Binary>((g[a] * fb + 0.5 * (f[a] * fb)) + 0.0);
      o[b] = binary_step<Binary>(g[b] * fb + 0.0);
    }
  }
}

// Where row i of a pass goes: column i of a fresh result, or (grouped) added
// to column unit[i] of per-unit sums when that unit lies in [unit_first,
// unit_end); the rows of other units are skipped (another thread adds them).
struct RowDestination {
  double* base;
  arma::uword stride;
  const std::int64_t* unit;  // null: row i goes to column i, overwriting it
  std::int64_t unit_first = 0;
  std::int64_t unit_end = std::numeric_limits<std::int64_t>::max();
  // Set when rows are only looked at: each is written to the same scratch
  // row (stride 0) and handed over before the next overwrites it.
  const StanzaRowVisitor* visit = nullptr;

  bool owns(std::int64_t i) const { return unit == nullptr || (unit[i] >= unit_first && unit[i] < unit_end); }

  double* row(std::int64_t i) const {
    const std::int64_t column = unit != nullptr ? unit[i] : i;
    return base + static_cast<arma::uword>(column) * stride;
  }
};

// Rows [begin, end) of a pass. Each range keeps windows of its own: a
// window's sums depend only on its lines (see move_window), never on where
// the range began, so any split of the rows gives the same bits.
void accumulate_undirected(const Matrix& lines, const CodePlan& plan, std::int32_t window_back,
                           std::int32_t window_forward, bool binary, const RowDestination& out, std::int64_t begin,
                           std::int64_t end) {
  const bool add = out.unit != nullptr;
  const arma::uword k = lines.n_rows;
  const std::int64_t n = static_cast<std::int64_t>(lines.n_cols);
  const double* data = lines.memptr();
  RunningSums whole = running_sums(k, plan);
  RunningSums leading = running_sums(k, plan);
  RunningSums trailing = running_sums(k, plan);
  for (std::int64_t i = begin; i < end; ++i) {
    // Windows only move forward, so skipping a line costs nothing later.
    if (!out.owns(i)) continue;
    const std::int64_t first = window_first(i, window_back);
    const std::int64_t last = window_last(i, n, window_forward);
    // h = (lines in the window) - window_forward - 1: the lines before i
    // where the window reaches window_forward lines past i, fewer where its
    // end was cut at the last line. A positive h implies first < i, hence
    // window_back > 1 and i != 0. An unbounded forward window has none.
    const std::int64_t h = window_forward == unbounded_window ? 0 : last - first - window_forward;
    const bool lead = h > 0;
    const bool trail = last > i;
    move_window(whole, data, k, plan, first, last + 1);
    if (lead) move_window(leading, data, k, plan, first, first + h);
    if (trail) move_window(trailing, data, k, plan, i + 1, last + 1);
    undirected_row_writers[8 * add + 4 * lead + 2 * trail + binary](out.row(i),
                                                          whole.sums.data(), leading.sums.data(),
                                                          trailing.sums.data(), k);
    if (out.visit != nullptr) (*out.visit)(i, out.row(i));
  }
}

void accumulate_ordered(const Matrix& lines, const CodePlan& plan, std::int32_t window_back, bool binary,
                        const RowDestination& out, std::int64_t begin, std::int64_t end) {
  const bool add = out.unit != nullptr;
  const arma::uword k = lines.n_rows;
  const double* data = lines.memptr();
  // Sums grouped by unit start at +0 and never become -0, so leaving out
  // entries that are +0 leaves them as adding those would.
  const bool skip_absent = add && plan.tallied.empty() && plan.literal.empty();
  RunningSums ground = running_sums(k, plan);
  for (std::int64_t i = begin; i < end; ++i) {
    if (!out.owns(i)) continue;
    move_window(ground, data, k, plan, window_first(i, window_back), i);
    const double* focal = data + static_cast<arma::uword>(i) * k;
    double* row = out.row(i);
    if (add) {
      (binary ? &write_ordered_row<true, true> : &write_ordered_row<false, true>)(row, ground.sums.data(), focal, k,
                                                                                  skip_absent);
    } else {
      (binary ? &write_ordered_row<true, false> : &write_ordered_row<false, false>)(row, ground.sums.data(), focal,
                                                                                    k, false);
    }
    if (out.visit != nullptr) (*out.visit)(i, row);
  }
}

void require_windows_in_domain(std::int32_t window_back, std::int32_t window_forward, bool ordered) {
  if (window_back < 0) throw std::invalid_argument(operation_message(operation, "window_back must be >= 0"));
  // Ordered accumulation ignores window_forward entirely.
  if (!ordered && window_forward < 0) {
    throw std::invalid_argument(operation_message(operation, "window_forward must be >= 0"));
  }
}

// Columns of the layout for k codes, counted in 64 bits.
std::uint64_t layout_columns(arma::uword k, bool ordered) {
  // Beyond this k the count k^2 no longer fits in 64 bits.
  if (k > 4294967295ULL) throw SizeTooLarge(operation_message(operation, "requested size is too large"));
  return ordered ? k * k : k * (k - (k > 0 ? 1 : 0)) / 2;
}

}  // namespace

Matrix accumulate_stanza_transposed(const Matrix& lines, std::int32_t window_back, std::int32_t window_forward,
                                    bool binary, bool ordered) {
  require_windows_in_domain(window_back, window_forward, ordered);
  const std::uint64_t m = layout_columns(lines.n_rows, ordered);
  const std::uint64_t elements = checked_product(operation, m, lines.n_cols);
  if (m > max_elements || elements > max_elements) {
    throw SizeTooLarge(operation_message(operation, "requested size is too large"));
  }
  require_memory_for(operation, elements);
  // Every element is written exactly once below.
  Matrix out = matrix_for_overwrite(m, lines.n_cols);
  if (elements == 0) return out;
  const CodePlan plan = plan_code_sums(lines);
  const RowDestination rows{out.memptr(), out.n_rows, nullptr};
  // Rows are independent given the plan; both cores write their own block of
  // the result, which also spreads the first-touch cost of its pages.
  constexpr std::uint64_t rows_per_thread_at_least = 4096;
  parallel_ranges(lines.n_cols, rows_per_thread_at_least, [&](std::uint64_t begin, std::uint64_t end) {
    const auto b = static_cast<std::int64_t>(begin);
    const auto e = static_cast<std::int64_t>(end);
    if (ordered) {
      accumulate_ordered(lines, plan, window_back, binary, rows, b, e);
    } else {
      accumulate_undirected(lines, plan, window_back, window_forward, binary, rows, b, e);
    }
  });
  return out;
}

void add_stanza_rows_by_unit(const Matrix& lines, const std::int64_t* unit, std::int64_t unit_first,
                             std::int64_t unit_end, std::int32_t window_back, std::int32_t window_forward,
                             bool binary, bool ordered, Matrix& sums) {
  require_windows_in_domain(window_back, window_forward, ordered);
  if (lines.n_cols == 0 || sums.n_rows == 0) return;
  const CodePlan plan = plan_code_sums(lines);
  const RowDestination rows{sums.memptr(), sums.n_rows, unit, unit_first, unit_end};
  // One range of lines: lines of a unit may be anywhere, so a split would
  // have two threads adding into the same column (callers split by unit).
  const auto n = static_cast<std::int64_t>(lines.n_cols);
  if (ordered) {
    accumulate_ordered(lines, plan, window_back, binary, rows, 0, n);
  } else {
    accumulate_undirected(lines, plan, window_back, window_forward, binary, rows, 0, n);
  }
}

void visit_stanza_rows(const Matrix& lines, std::int32_t window_back, std::int32_t window_forward, bool binary,
                       bool ordered, const StanzaRowVisitor& visit) {
  require_windows_in_domain(window_back, window_forward, ordered);
  const std::uint64_t m = layout_columns(lines.n_rows, ordered);
  if (lines.n_cols == 0 || m == 0) return;
  require_memory_for(operation, m);
  std::vector<double> scratch(static_cast<std::size_t>(m));
  const CodePlan plan = plan_code_sums(lines);
  RowDestination rows{scratch.data(), 0, nullptr};
  rows.visit = &visit;
  const auto n = static_cast<std::int64_t>(lines.n_cols);
  if (ordered) {
    accumulate_ordered(lines, plan, window_back, binary, rows, 0, n);
  } else {
    accumulate_undirected(lines, plan, window_back, window_forward, binary, rows, 0, n);
  }
}

Matrix accumulate_stanza(const Matrix& codes, std::int32_t window_back, std::int32_t window_forward, bool binary,
                         bool ordered) {
  require_windows_in_domain(window_back, window_forward, ordered);
  const Matrix lines = transposed(codes);
  return transposed(accumulate_stanza_transposed(lines, window_back, window_forward, binary, ordered));
}

}  // namespace wexa

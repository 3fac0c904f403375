#include "contributions/kept_lines.hpp"

#include "accumulation/stanza.hpp"
#include "foundations/counts.hpp"
#include "foundations/errors.hpp"
#include "foundations/memory.hpp"
#include "foundations/parallel.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <type_traits>

namespace wexa {

namespace {

constexpr const char* operation = "keep_strongest_lines";

// A unit-range's table from (unit, connection) to its kept contributions
// holds at most this many entries (32 MiB), unless one unit needs more; more
// units than that are handled in further ranges, each reading the table
// again.
constexpr std::uint64_t slot_index_entries = std::uint64_t{1} << 23;

// Below this many lines a second thread costs more than it saves.
constexpr std::uint64_t lines_per_thread_at_least = 16384;

constexpr std::uint32_t no_slot = std::numeric_limits<std::uint32_t>::max();

// The largest element count an array of doubles can have here.
constexpr std::uint64_t max_elements = std::numeric_limits<std::ptrdiff_t>::max() / sizeof(double);

struct Contribution {
  double weight;
  std::int64_t tie;
  std::int64_t focal;
  std::int64_t earlier;
};
// Kept in raw blocks that are written before they are read.
static_assert(std::is_trivially_copyable<Contribution>::value, "a contribution is plain data");

// The rank of keep_strongest_lines: true when x comes before y.
inline bool ranks_before(const Contribution& x, const Contribution& y) {
  const bool x_nan = std::isnan(x.weight);
  const bool y_nan = std::isnan(y.weight);
  if (x_nan != y_nan) return y_nan;
  if (!x_nan && x.weight != y.weight) return x.weight > y.weight;
  if (x.tie != y.tie) return x.tie < y.tie;
  return x.focal < y.focal;
}

// The contributions of one (unit, connection): a heap whose front is the
// weakest kept, so a full slot turns most candidates away with one
// comparison (in binary mode nearly all, every weight being 1).
struct Slot {
  Contribution* data;
  std::int64_t count;
  std::int64_t capacity;
};

// Slots take their room from large blocks, never moved: millions of touched
// pairs cost a few hundred allocations, and nothing is copied as they grow.
// A slot starts with room for all `keep` where that is a few, else it grows
// by doubling (the room it leaves is not reused, wasting at most as much as
// it holds).
class SlotTable {
 public:
  SlotTable(std::int64_t unit_first, std::int64_t unit_end, std::uint64_t m, std::int64_t keep)
      : unit_first_(unit_first), m_(m), keep_(keep) {
    const std::uint64_t entries = checked_product(operation, static_cast<std::uint64_t>(unit_end - unit_first), m);
    if (exceeds_physical_memory(checked_product(operation, entries, sizeof(std::uint32_t)))) {
      throw SizeTooLarge(operation_message(operation, "requested size is too large"));
    }
    index_.assign(static_cast<std::size_t>(entries), no_slot);
  }

  // The slot of (unit, connection) when a contribution of c's rank would be
  // kept there, else null; the slot is made on first use. Asked before the
  // contribution's earlier line is looked for: in binary mode nearly every
  // candidate is turned away here, and finding the earlier line (branches
  // on the codes that random data mispredicts) would be wasted on it.
  Slot* admitting(std::int64_t unit, std::uint64_t connection, const Contribution& c) {
    const std::size_t at = static_cast<std::size_t>(static_cast<std::uint64_t>(unit - unit_first_) * m_ + connection);
    std::uint32_t id = index_[at];
    if (id == no_slot) {
      id = static_cast<std::uint32_t>(slots_.size());
      index_[at] = id;
      const std::int64_t room = std::min<std::int64_t>(keep_, first_room);
      slots_.push_back(Slot{take(room), 0, room});
    }
    Slot& s = slots_[id];
    return s.count < keep_ || ranks_before(c, s.data[0]) ? &s : nullptr;
  }

  // Keeps c in the slot that admitting() returned for it (no other slot
  // made since), dropping the weakest kept when the slot is full.
  void keep(Slot& s, const Contribution& c) {
    if (s.count < keep_) {
      if (s.count == s.capacity) {
        const std::int64_t room = s.capacity > keep_ / 2 ? keep_ : 2 * s.capacity;
        Contribution* moved = take(room);
        std::copy(s.data, s.data + s.count, moved);
        s.data = moved;
        s.capacity = room;
      }
      s.data[s.count++] = c;
      std::push_heap(s.data, s.data + s.count, ranks_before);
    } else {
      std::pop_heap(s.data, s.data + s.count, ranks_before);
      s.data[s.count - 1] = c;
      std::push_heap(s.data, s.data + s.count, ranks_before);
    }
  }

  std::uint64_t kept() const {
    std::uint64_t total = 0;
    for (const Slot& s : slots_) total += static_cast<std::uint64_t>(s.count);
    return total;
  }

  // Writes the kept contributions, by unit, connection and rank, into `out`
  // from row `at` on (its columns already hold the room).
  void write(const std::vector<std::int64_t>& boundaries, KeptLines& out, std::uint64_t at) {
    const std::uint64_t units = m_ == 0 ? 0 : index_.size() / m_;
    std::size_t conversation = 0;  // a unit's lines mostly share one: look up only on a change
    for (std::uint64_t u = 0; u < units; ++u) {
      for (std::uint64_t j = 0; j < m_; ++j) {
        const std::uint32_t id = index_[static_cast<std::size_t>(u * m_ + j)];
        if (id == no_slot) continue;
        const Slot& s = slots_[id];
        std::sort(s.data, s.data + s.count, ranks_before);
        for (std::int64_t r = 0; r < s.count; ++r, ++at) {
          const Contribution& c = s.data[r];
          if (c.focal < boundaries[conversation] || c.focal >= boundaries[conversation + 1]) {
            conversation = static_cast<std::size_t>(
                std::upper_bound(boundaries.begin(), boundaries.end(), c.focal) - boundaries.begin() - 1);
          }
          out.unit[at] = unit_first_ + static_cast<std::int64_t>(u);
          out.connection[at] = static_cast<std::int64_t>(j);
          out.conversation[at] = static_cast<std::int64_t>(conversation);
          out.focal[at] = c.focal;
          out.earlier[at] = c.earlier;
          out.weight[at] = c.weight;
        }
      }
    }
  }

 private:
  static constexpr std::int64_t first_room = 16;
  static constexpr std::int64_t block_records = std::int64_t{1} << 16;

  Contribution* take(std::int64_t room) {
    if (room > block_records) {
      blocks_.push_back(new_block(room));
      return blocks_.back().get();
    }
    if (blocks_.empty() || block_used_ + room > block_records) {
      blocks_.push_back(new_block(block_records));
      block_used_ = 0;
      current_ = blocks_.back().get();
    }
    Contribution* at = current_ + block_used_;
    block_used_ += room;
    return at;
  }

  // Blocks in huge pages where the system offers them (a 2 MB block is one
  // page fault instead of 512); a contribution is written before it is read.
  struct Release {
    void operator()(Contribution* block) const noexcept { release_matrix_memory(block); }
  };
  using Block = std::unique_ptr<Contribution[], Release>;

  Block new_block(std::int64_t records) {
    held_ = held_ + static_cast<std::uint64_t>(records);
    const std::uint64_t bytes = checked_product(operation, held_, sizeof(Contribution));
    if (exceeds_physical_memory(bytes)) {
      throw SizeTooLarge(operation_message(operation, "the kept lines need more memory than this machine has"));
    }
    void* memory = allocate_matrix_memory(static_cast<std::size_t>(records) * sizeof(Contribution));
    if (memory == nullptr) throw std::bad_alloc();
    return Block(static_cast<Contribution*>(memory));
  }

  std::int64_t unit_first_;
  std::uint64_t m_;
  std::int64_t keep_;
  OverwriteVector<std::uint32_t> index_;
  OverwriteVector<Slot> slots_;
  std::vector<Block> blocks_;
  Contribution* current_ = nullptr;
  std::int64_t block_used_ = 0;
  std::uint64_t held_ = 0;
};

// First line of the window of line i of a conversation (as accumulate_stanza).
std::int64_t window_first(std::int64_t i, std::int32_t window_back) {
  if (window_back == unbounded_window) return 0;
  if (window_back == 0) return i;
  return std::max<std::int64_t>(0, i - window_back + 1);
}

struct Layout {
  std::vector<arma::uword> from;  // per column: code a (ground, when ordered)
  std::vector<arma::uword> to;    // per column: code b (response, when ordered)
};

Layout layout_codes(arma::uword k, bool ordered, std::uint64_t m) {
  Layout l;
  l.from.resize(static_cast<std::size_t>(m));
  l.to.resize(static_cast<std::size_t>(m));
  if (ordered) {
    for (arma::uword b = 0; b < k; ++b) {
      for (arma::uword a = 0; a < k; ++a) {
        l.from[b * k + a] = a;
        l.to[b * k + a] = b;
      }
    }
  } else {
    for (arma::uword b = 1; b < k; ++b) {
      for (arma::uword a = 0; a < b; ++a) {
        l.from[b * (b - 1) / 2 + a] = a;
        l.to[b * (b - 1) / 2 + a] = b;
      }
    }
  }
  return l;
}

struct Settings {
  const GroupedLines& g;
  const std::vector<std::int64_t>& tie;
  std::int32_t window_back;
  bool binary;
  bool ordered;
  std::int64_t keep;
  std::uint64_t m;
  const Layout& layout;
  Matrix* sums;
};

// The earlier line of line `line`'s contribution to column j (the rule of
// keep_strongest_lines); last(a) is the latest earlier line of the window
// carrying code a, else the focal line.
template <typename Last>
std::int64_t earlier_line(const Settings& s, std::uint64_t j, const double* focal, std::int64_t line,
                          const Last& last) {
  const arma::uword a = s.layout.from[j];
  const arma::uword b = s.layout.to[j];
  if (s.ordered) return a == b || !(focal[a] > 0.0) ? last(a) : line;
  const bool has_a = focal[a] > 0.0;
  const bool has_b = focal[b] > 0.0;
  if (has_a && !has_b) return last(b);
  if (has_b && !has_a) return last(a);
  return line;
}

// Calls on_line(c, line, u, row, focal, last) for every line whose unit u
// lies in [unit_first, unit_end), in line order: c its conversation, row its
// stanza row (null without WithRows: the rows are not formed), focal its
// codes, last as for earlier_line (without WithLast, the lines carrying each
// code are not followed and last is not to be called). Conversations without
// such a line are passed over at the cost of reading their unit indices.
template <bool WithRows, bool WithLast, typename OnLine>
void visit_unit_range(const Settings& s, std::int64_t unit_first, std::int64_t unit_end, const OnLine& on_line) {
  const GroupedLines& g = s.g;
  const arma::uword k = g.lines.n_rows;
  const double* data = g.lines.memptr();
  const std::int64_t* unit = g.unit.data();
  std::vector<std::int64_t> last_seen(k);
  std::int64_t* const seen_at = last_seen.data();
  for (std::size_t c = 0; c + 1 < g.boundaries.size(); ++c) {
    const std::int64_t first = g.boundaries[c];
    const std::int64_t end = g.boundaries[c + 1];
    if (std::none_of(unit + first, unit + end, [&](std::int64_t u) { return u >= unit_first && u < unit_end; })) {
      continue;
    }
    std::fill(last_seen.begin(), last_seen.end(), std::int64_t{-1});
    const auto step = [&](std::int64_t i, const double* row) {
      const std::int64_t line = first + i;
      const double* focal = data + static_cast<arma::uword>(line) * k;
      const std::int64_t u = unit[line];
      if (u >= unit_first && u < unit_end) {
        const std::int64_t window_start = first + window_first(i, s.window_back);
        const auto last = [&](arma::uword a) {
          const std::int64_t seen = seen_at[a];
          return seen >= window_start ? seen : line;
        };
        on_line(c, line, u, row, focal, last);
      }
      if constexpr (WithLast) {
        // A select, not a branch: which codes a line carries is what random
        // codes make unpredictable.
        for (arma::uword a = 0; a < k; ++a) seen_at[a] = focal[a] > 0.0 ? line : seen_at[a];
      }
    };
    if constexpr (WithRows) {
      const Matrix conversation(const_cast<double*>(data) + static_cast<arma::uword>(first) * k, k,
                                static_cast<arma::uword>(end - first), /*copy_aux_mem=*/false, /*strict=*/true);
      const StanzaRowVisitor visit = step;
      visit_stanza_rows(conversation, s.window_back, 0, s.binary, s.ordered, visit);
    } else {
      for (std::int64_t i = 0; i < end - first; ++i) step(i, nullptr);
    }
  }
}

// The kept contributions of the units in [unit_first, unit_end).
std::unique_ptr<SlotTable> keep_unit_range(const Settings& s, std::int64_t unit_first, std::int64_t unit_end) {
  auto owned = std::make_unique<SlotTable>(unit_first, unit_end, s.m, s.keep);
  SlotTable& table = *owned;
  const auto on_line = [&](std::size_t, std::int64_t line, std::int64_t u, const double* row, const double* focal,
                           const auto& last) {
    if (s.sums != nullptr) {
      double* sum = s.sums->colptr(static_cast<arma::uword>(u));
      for (std::uint64_t j = 0; j < s.m; ++j) sum[j] += row[j];
    }
    const std::int64_t tie = s.tie[static_cast<std::size_t>(line)];
    for (std::uint64_t j = 0; j < s.m; ++j) {
      if (row[j] == 0.0) continue;
      Contribution c{row[j], tie, line, line};
      Slot* slot = table.admitting(u, j, c);
      if (slot == nullptr) continue;
      c.earlier = earlier_line(s, j, focal, line, last);
      table.keep(*slot, c);
    }
  };
  visit_unit_range<true, true>(s, unit_first, unit_end, on_line);
  return owned;
}

// Cuts 0 = u_0 < u_1 < ... = n_units: about as many lines in each range for
// `threads` threads, and no range whose table would exceed
// slot_index_entries (one unit at least).
std::vector<std::int64_t> unit_cuts(const GroupedLines& g, std::uint64_t m, unsigned threads) {
  const std::uint64_t most_units = std::max<std::uint64_t>(1, slot_index_entries / std::max<std::uint64_t>(m, 1));
  std::vector<std::uint64_t> lines_of(static_cast<std::size_t>(g.n_units), 0);
  for (const std::int64_t u : g.unit) ++lines_of[static_cast<std::size_t>(u)];
  const std::uint64_t n = g.unit.size();
  std::vector<std::int64_t> cuts{0};
  std::uint64_t seen = 0;
  unsigned next = 1;
  for (std::int64_t u = 0; u < g.n_units; ++u) {
    seen += lines_of[static_cast<std::size_t>(u)];
    const bool balanced = next < threads && seen * threads >= n * next;
    if (balanced) ++next;
    if (balanced || static_cast<std::uint64_t>(u + 1 - cuts.back()) >= most_units) cuts.push_back(u + 1);
  }
  if (cuts.back() != g.n_units) cuts.push_back(g.n_units);
  return cuts;
}

// Room for `total` rows in every column of `out`, not cleared: each is
// written once.
void make_room(KeptLines& out, std::uint64_t total) {
  require_memory_for(operation, checked_product(operation, total, 6));
  out.unit.resize(total);
  out.connection.resize(total);
  out.conversation.resize(total);
  out.focal.resize(total);
  out.earlier.resize(total);
  out.weight.resize(total);
}

// The first-come form of the pass. In binary mode every contribution is 1,
// so where the ties of every unit's lines rise (or stay) in line order (as
// for data rows of a table grouped by a stable sort), a (unit, connection)
// keeps its first `keep` contributions in line order, already in rank
// order, and how many it keeps follows from its sum, which counts them. A
// first pass forms the rows, adds them to the sums and marks which entries
// of each line are nonzero; a second writes each kept contribution straight
// into its row of the result from the marks: no slots, no heap, no sort, no
// second copy, and the rows formed once.

// True when, for every unit, the ties of its lines never fall in line order.
bool ties_rise_within_units(const GroupedLines& g, const std::vector<std::int64_t>& tie) {
  std::vector<std::int64_t> latest(static_cast<std::size_t>(g.n_units), std::numeric_limits<std::int64_t>::min());
  for (std::size_t i = 0; i < g.unit.size(); ++i) {
    std::int64_t& seen = latest[static_cast<std::size_t>(g.unit[i])];
    if (tie[i] < seen) return false;
    seen = tie[i];
  }
  return true;
}

// 64-bit words of marks per line.
std::uint64_t mark_words(std::uint64_t m) { return (m + 63) / 64; }

// Adds the rows of the lines of units [unit_first, unit_end) to `sums` (as
// keep_unit_range does) and sets bit j of line i's marks where entry j of
// its row is nonzero. False when an entry is neither 0 nor 1 (codes below
// zero or not finite): the sums then count nothing.
bool sum_and_mark(const Settings& s, std::int64_t unit_first, std::int64_t unit_end, Matrix& sums,
                  std::uint64_t* marks) {
  const std::uint64_t words = mark_words(s.m);
  bool counted = true;
  const auto on_line = [&](std::size_t, std::int64_t line, std::int64_t u, const double* row, const double*,
                           const auto&) {
    double* sum = sums.colptr(static_cast<arma::uword>(u));
    std::uint64_t* mark = marks + static_cast<std::uint64_t>(line) * words;
    for (std::uint64_t j = 0; j < s.m; ++j) sum[j] += row[j];
    // Each word is gathered in a register: or-ing into memory bit by bit
    // would chain every entry on the last one's store.
    bool odd = false;
    for (std::uint64_t w = 0; w < words; ++w) {
      const std::uint64_t low = 64 * w;
      const std::uint64_t high = std::min<std::uint64_t>(s.m, low + 64);
      std::uint64_t bits = 0;
      for (std::uint64_t j = low; j < high; ++j) {
        const bool hit = row[j] != 0.0;
        bits |= static_cast<std::uint64_t>(hit) << (j - low);
        odd |= hit & (row[j] != 1.0);
      }
      mark[w] = bits;
    }
    counted = counted && !odd;
  };
  visit_unit_range<true, false>(s, unit_first, unit_end, on_line);
  return counted;
}

// How many contributions a (unit, connection) keeps when its sum counts them.
std::uint64_t first_come_count(double sum, std::int64_t keep) {
  if (!(sum > 0.0)) return 0;
  return sum >= static_cast<double>(keep) ? static_cast<std::uint64_t>(keep) : static_cast<std::uint64_t>(sum);
}

// Writes the kept contributions of the units in [unit_first, unit_end) into
// `out` from row `at` on, from the marks and counts of sum_and_mark. False
// when the counts do not match the marks (then `out`'s rows of this range
// are unspecified).
bool write_first_come(const Settings& s, const Matrix& counts, const std::uint64_t* marks, std::int64_t unit_first,
                      std::int64_t unit_end, std::uint64_t at, KeptLines& out) {
  const std::uint64_t entries = static_cast<std::uint64_t>(unit_end - unit_first) * s.m;
  const double* count = counts.colptr(static_cast<arma::uword>(unit_first));
  // The rows of `out` that an entry has still to fill: [next, stop).
  struct Rows {
    std::uint64_t next;
    std::uint64_t stop;
  };
  if (exceeds_physical_memory(checked_product(operation, entries, sizeof(Rows)))) {
    throw SizeTooLarge(operation_message(operation, "requested size is too large"));
  }
  OverwriteVector<Rows> rows_of(static_cast<std::size_t>(entries));
  for (std::uint64_t e = 0; e < entries; ++e) {
    const std::uint64_t n = first_come_count(count[e], s.keep);
    rows_of[e] = Rows{at, at + n};
    at += n;
  }
  const std::uint64_t words = mark_words(s.m);
  const auto on_line = [&](std::size_t c, std::int64_t line, std::int64_t u, const double*, const double* focal,
                           const auto& last) {
    Rows* entry = rows_of.data() + static_cast<std::uint64_t>(u - unit_first) * s.m;
    const std::uint64_t* mark = marks + static_cast<std::uint64_t>(line) * words;
    for (std::uint64_t w = 0; w < words; ++w) {
      for (std::uint64_t bits = mark[w]; bits != 0; bits &= bits - 1) {
        const std::uint64_t j = 64 * w + static_cast<std::uint64_t>(__builtin_ctzll(bits));
        Rows& to = entry[j];
        if (to.next == to.stop) continue;
        const std::size_t r = static_cast<std::size_t>(to.next++);
        out.unit[r] = u;
        out.connection[r] = static_cast<std::int64_t>(j);
        out.conversation[r] = static_cast<std::int64_t>(c);
        out.focal[r] = line;
        out.earlier[r] = earlier_line(s, j, focal, line, last);
        out.weight[r] = 1.0;
      }
    }
  };
  visit_unit_range<false, true>(s, unit_first, unit_end, on_line);
  return std::all_of(rows_of.begin(), rows_of.end(), [](const Rows& r) { return r.next == r.stop; });
}

// The kept contributions by the first-come form, where it holds: binary
// mode and rising ties; `sums` (zeros) becomes their sums. False when a
// contribution turns out not to be 1: `out` and `sums` are then to be
// discarded.
bool keep_first_come(const Settings& s, Matrix& sums, KeptLines& out) {
  const GroupedLines& g = s.g;
  require_memory_for(operation, checked_product(operation, g.lines.n_cols, mark_words(s.m)));
  OverwriteVector<std::uint64_t> marks(static_cast<std::size_t>(g.lines.n_cols * mark_words(s.m)));
  const unsigned threads = g.lines.n_cols < lines_per_thread_at_least ? 1 : available_threads();
  const std::vector<std::int64_t> cuts = unit_cuts(g, s.m, threads);
  const std::size_t parts = cuts.size() - 1;
  std::vector<char> counted(parts, 1);
  std::vector<std::uint64_t> offsets(parts + 1, 0);
  parallel_ranges(parts, 1, [&](std::uint64_t begin, std::uint64_t end) {
    for (std::uint64_t p = begin; p < end; ++p) {
      counted[p] = sum_and_mark(s, cuts[p], cuts[p + 1], sums, marks.data()) ? 1 : 0;
      const double* count = sums.colptr(static_cast<arma::uword>(cuts[p]));
      const std::uint64_t entries = static_cast<std::uint64_t>(cuts[p + 1] - cuts[p]) * s.m;
      std::uint64_t total = 0;
      for (std::uint64_t e = 0; e < entries; ++e) total += first_come_count(count[e], s.keep);
      offsets[p + 1] = total;
    }
  });
  if (!std::all_of(counted.begin(), counted.end(), [](char ok) { return ok != 0; })) return false;
  for (std::size_t p = 0; p < parts; ++p) offsets[p + 1] += offsets[p];
  make_room(out, offsets.back());
  parallel_ranges(parts, 1, [&](std::uint64_t begin, std::uint64_t end) {
    for (std::uint64_t p = begin; p < end; ++p) {
      counted[p] = write_first_come(s, sums, marks.data(), cuts[p], cuts[p + 1], offsets[p], out) ? 1 : 0;
    }
  });
  return std::all_of(counted.begin(), counted.end(), [](char ok) { return ok != 0; });
}

// The checks every form of the pass makes first; returns the layout's
// column count.
std::uint64_t require_kept_arguments(const GroupedLines& g, const std::vector<std::int64_t>& tie,
                                     std::int32_t window_back, bool ordered, std::int64_t keep) {
  if (window_back < 0) throw std::invalid_argument(operation_message(operation, "window_back must be >= 0"));
  if (keep < 1) throw std::invalid_argument(operation_message(operation, "keep must be >= 1"));
  require_grouped_lines(operation, g);
  if (tie.size() != g.lines.n_cols) {
    throw std::invalid_argument(operation_message(operation, "ties must hold one key per line: " +
                                                                 std::to_string(tie.size()) + " for " +
                                                                 std::to_string(g.lines.n_cols) + " lines"));
  }
  const std::uint64_t m = stanza_layout_columns(operation, g.lines.n_rows, ordered);
  // unit_cuts counts the lines of every unit.
  if (exceeds_physical_memory(checked_product(operation, static_cast<std::uint64_t>(g.n_units), sizeof(std::uint64_t)))) {
    throw SizeTooLarge(operation_message(operation, "requested size is too large"));
  }
  return m;
}

}  // namespace

KeptLines keep_strongest_lines(const GroupedLines& g, const std::vector<std::int64_t>& tie,
                               std::int32_t window_back, bool binary, bool ordered, std::int64_t keep,
                               Matrix* sums) {
  const std::uint64_t m = require_kept_arguments(g, tie, window_back, ordered, keep);
  if (sums != nullptr && (sums->n_rows != m || static_cast<std::int64_t>(sums->n_cols) != g.n_units)) {
    throw std::invalid_argument(operation_message(
        operation, "sums must be " + std::to_string(g.n_units) + " x " + std::to_string(m) + ", got " +
                       std::to_string(sums->n_cols) + " x " + std::to_string(sums->n_rows)));
  }
  KeptLines out;
  if (m == 0 || g.lines.n_cols == 0) return out;
  const Layout layout = layout_codes(g.lines.n_rows, ordered, m);
  const Settings settings{g, tie, window_back, binary, ordered, keep, m, layout, sums};
  const unsigned threads = g.lines.n_cols < lines_per_thread_at_least ? 1 : available_threads();
  const std::vector<std::int64_t> cuts = unit_cuts(g, m, threads);
  std::vector<std::unique_ptr<SlotTable>> parts(cuts.size() - 1);
  parallel_ranges(parts.size(), 1, [&](std::uint64_t begin, std::uint64_t end) {
    for (std::uint64_t p = begin; p < end; ++p) parts[p] = keep_unit_range(settings, cuts[p], cuts[p + 1]);
  });
  std::vector<std::uint64_t> offsets{0};
  for (const auto& part : parts) offsets.push_back(offsets.back() + part->kept());
  const std::uint64_t total = offsets.back();
  make_room(out, total);
  parallel_ranges(parts.size(), 1, [&](std::uint64_t begin, std::uint64_t end) {
    for (std::uint64_t p = begin; p < end; ++p) {
      parts[p]->write(g.boundaries, out, offsets[p]);
      parts[p].reset();
    }
  });
  return out;
}

KeptLines keep_strongest_lines_and_sums(const GroupedLines& g, const std::vector<std::int64_t>& tie,
                                        std::int32_t window_back, bool binary, bool ordered, std::int64_t keep,
                                        Matrix& sums) {
  const std::uint64_t m = require_kept_arguments(g, tie, window_back, ordered, keep);
  const std::uint64_t elements = checked_product(operation, m, static_cast<std::uint64_t>(g.n_units));
  if (m > max_elements || elements > max_elements) {
    throw SizeTooLarge(operation_message(operation, "requested size is too large"));
  }
  require_memory_for(operation, elements);
  Matrix fresh(m, static_cast<arma::uword>(g.n_units), arma::fill::zeros);
  const bool first_come = binary && m > 0 && g.lines.n_cols > 0 && ties_rise_within_units(g, tie);
  if (first_come) {
    const Layout layout = layout_codes(g.lines.n_rows, ordered, m);
    const Settings settings{g, tie, window_back, binary, ordered, keep, m, layout, nullptr};
    KeptLines kept;
    if (keep_first_come(settings, fresh, kept)) {
      sums = std::move(fresh);
      return kept;
    }
    fresh.zeros();
  }
  KeptLines kept = keep_strongest_lines(g, tie, window_back, binary, ordered, keep, &fresh);
  sums = std::move(fresh);
  return kept;
}

KeptLineNumbers number_kept_lines(KeptLines& kept, const std::vector<std::int64_t>& boundaries,
                                  const std::vector<std::int64_t>& rows) {
  const std::uint64_t lines = boundaries.empty() ? 0 : static_cast<std::uint64_t>(boundaries.back());
  if (boundaries.empty() || rows.size() != lines) {
    throw std::invalid_argument(operation_message(operation, "rows must hold one data row per line: " +
                                                                 std::to_string(rows.size()) + " for " +
                                                                 std::to_string(lines) + " lines"));
  }
  const std::size_t n = kept.focal.size();
  require_memory_for(operation, checked_product(operation, n, 2));
  KeptLineNumbers out;
  out.row.resize(n);
  out.earlier_row.resize(n);
  const std::int64_t conversations = static_cast<std::int64_t>(boundaries.size()) - 1;
  constexpr std::int64_t most = std::numeric_limits<std::int64_t>::max();  // a row + 1 must not overflow
  // At least a few hundred thousand rows per thread: below that a thread
  // costs more than the gathers it would share.
  parallel_ranges(n, std::uint64_t{1} << 18, [&](std::uint64_t begin, std::uint64_t end) {
    bool outside = false, bad_row = false;
    for (std::uint64_t i = begin; i < end; ++i) {
      const std::int64_t c = kept.conversation[i];
      if (c < 0 || c >= conversations) {
        outside = true;
        break;
      }
      const std::int64_t first = boundaries[static_cast<std::size_t>(c)];
      const std::int64_t last = boundaries[static_cast<std::size_t>(c) + 1];
      const std::int64_t focal = kept.focal[i], earlier = kept.earlier[i];
      // Checked against [0, lines) as well: the boundaries need not be those
      // the lines were kept with.
      const std::int64_t low = std::max<std::int64_t>(first, 0);
      const std::int64_t high = std::min<std::int64_t>(last, static_cast<std::int64_t>(lines));
      if (focal < low || focal >= high || earlier < low || earlier >= high) {
        outside = true;
        break;
      }
      const std::int64_t row = rows[static_cast<std::size_t>(focal)];
      const std::int64_t earlier_row = rows[static_cast<std::size_t>(earlier)];
      if (row < 0 || row == most || earlier_row < 0 || earlier_row == most) {
        bad_row = true;
        break;
      }
      out.row[i] = row + 1;
      out.earlier_row[i] = earlier_row + 1;
      // The places in the conversation take the positions' room.
      kept.focal[i] = focal - first + 1;
      kept.earlier[i] = earlier - first + 1;
    }
    if (outside) throw std::invalid_argument(operation_message(operation, "a kept line lies outside its conversation"));
    if (bad_row) throw std::invalid_argument(operation_message(operation, "rows must lie in [0, 2**63 - 1)"));
  });
  out.line = std::move(kept.focal);
  out.earlier_line = std::move(kept.earlier);
  kept.focal = {};
  kept.earlier = {};
  return out;
}

}  // namespace wexa

// Splitting independent work over the processor cores this process may use.
#pragma once

#include <cstdint>
#include <functional>

namespace wexa {

// The cores this process may run on (its affinity mask, so `taskset -c 0`
// gives 1), at least 1 and at most 8.
unsigned available_threads();

// Calls body(begin, end) on consecutive ranges that cover [0, n) exactly
// once, with as many ranges as there are available threads but none shorter
// than min_chunk (so small problems stay on the calling thread, which always
// runs the first range). Callers must make every item's result independent of
// the range it falls in: then the result does not depend on the thread
// count. Returns once every range is done; an exception from a range is
// rethrown then (the one of the earliest range). Where a thread cannot be
// started, its range runs on the calling thread.
void parallel_ranges(std::uint64_t n, std::uint64_t min_chunk,
                     const std::function<void(std::uint64_t, std::uint64_t)>& body);

// Calls body(item) once for every item in [0, n), the available threads
// taking the next item as they finish one (at most `n` threads): for items
// of equal cost, where a thread that is held up (by another process, or by
// the caller's own threads drawing the next input) should not keep the
// others waiting at the end. Callers must make every item's result
// independent of the thread that forms it. Returns once every item is done;
// after an exception no further items are started, and the exception of the
// smallest item that threw is rethrown.
void parallel_items(std::uint64_t n, const std::function<void(std::uint64_t)>& body);

}  // namespace wexa

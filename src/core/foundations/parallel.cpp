/*
 * Runs a caller's function over [0, n) on threads started and joined within each call. One
 * splitter fixes near-equal ranges up front; the other hands out single items from a shared atomic
 * counter. Both also work on the calling thread and hold exceptions until the workers are joined,
 * since one escaping a thread would terminate the process.
 */
#include "foundations/parallel.hpp"

#include <algorithm>
#include <atomic>
#include <limits>
#include <mutex>
#include <exception>
#include <system_error>
#include <thread>
#include <vector>

#if defined(__linux__)
#include <sched.h>
#endif

namespace wexa {

unsigned available_threads() {
  unsigned count = 0;
#if defined(__linux__)
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) count = static_cast<unsigned>(CPU_COUNT(&set));
#endif
  // Still zero when the affinity query failed or does not exist here; hardware_concurrency may
  // return 0 too, which the clamp raises to 1.
  if (count == 0) count = std::thread::hardware_concurrency();
  return std::clamp(count, 1u, 8u);
}

void parallel_ranges(std::uint64_t n, std::uint64_t min_chunk,
                     const std::function<void(std::uint64_t, std::uint64_t)>& body) {
  if (n == 0) return;
  const std::uint64_t chunk_floor = std::max<std::uint64_t>(min_chunk, 1);
  // Rounding down keeps ranges from falling below the minimum: n = 10, min_chunk = 3 and 8 cores
  // give 3 parts, [0, 3), [3, 6) and [6, 10).
  const std::uint64_t parts = std::min<std::uint64_t>(available_threads(), std::max<std::uint64_t>(n / chunk_floor, 1));
  if (parts <= 1) {
    body(0, n);
    return;
  }
  std::vector<std::exception_ptr> errors(parts);
  auto run = [&](std::uint64_t part) {
    try {
      body(n * part / parts, n * (part + 1) / parts);
    } catch (...) {
      // Each part writes only its own slot, so no lock is needed.
      errors[part] = std::current_exception();
    }
  };
  std::vector<std::thread> workers;
  workers.reserve(parts - 1);
  for (std::uint64_t part = 1; part < parts; ++part) {
    try {
      workers.emplace_back(run, part);
    } catch (const std::system_error&) {
      run(part);
    }
  }
  run(0);
  for (std::thread& t : workers) t.join();
  for (const std::exception_ptr& e : errors) {
    if (e) std::rethrow_exception(e);
  }
}

void parallel_items(std::uint64_t n, const std::function<void(std::uint64_t)>& body) {
  if (n == 0) return;
  const std::uint64_t threads = std::min<std::uint64_t>(available_threads(), n);
  std::atomic<std::uint64_t> next{0};
  std::atomic<bool> failed{false};
  std::mutex guard;
  std::uint64_t first_failure = std::numeric_limits<std::uint64_t>::max();
  std::exception_ptr error;
  auto run = [&] {
    for (std::uint64_t item = next++; item < n && !failed; item = next++) {
      try {
        body(item);
      } catch (...) {
        const std::lock_guard<std::mutex> lock(guard);
        // Items are claimed in increasing order but may fail out of order: if 7 fails before 5, 5
        // replaces it.
        if (item < first_failure) {
          first_failure = item;
          error = std::current_exception();
        }
        failed = true;
      }
    }
  };
  std::vector<std::thread> workers;
  workers.reserve(threads - 1);
  for (std::uint64_t t = 1; t < threads; ++t) {
    try {
      workers.emplace_back(run);
    } catch (const std::system_error&) {
      break;  // the threads that started, and this one, take every item
    }
  }
  run();
  for (std::thread& t : workers) t.join();
  if (error) std::rethrow_exception(error);
}

}  // namespace wexa

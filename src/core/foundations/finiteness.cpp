#include "foundations/finiteness.hpp"

#include "foundations/errors.hpp"
#include "foundations/parallel.hpp"

#include <algorithm>
#include <atomic>
#include <stdexcept>

namespace wexa {

bool is_finite_value(double x) {
  std::uint64_t bits;
  std::memcpy(&bits, &x, sizeof bits);
  constexpr std::uint64_t exponent_mask = 0x7ff0000000000000ULL;
  return (bits & exponent_mask) != exponent_mask;
}

namespace {

// Whether [begin, end) of p is free of non-finite values. Scanned in chunks
// whose test has no branch, so that the compiler can vectorise it; the scan
// still stops at the chunk of the first non-finite value, or once `stop` is
// set by a scan of another range.
bool finite_range(const double* p, arma::uword begin, arma::uword end, const std::atomic<bool>* stop) {
  constexpr arma::uword chunk = 256;
  for (arma::uword first = begin; first < end; first += chunk) {
    const arma::uword len = std::min(chunk, end - first);
    std::uint64_t flags = 0;
    for (arma::uword i = 0; i < len; ++i) flags |= non_finite_bit(p[first + i]);
    if ((flags & non_finite_mask) != 0) return false;
    if (stop != nullptr && stop->load(std::memory_order_relaxed)) return true;
  }
  return true;
}

}  // namespace

bool all_finite(const Matrix& m) {
  const double* p = m.memptr();
  const arma::uword n = m.n_elem;
  // Large matrices are scanned by both cores; the answer is the same.
  constexpr std::uint64_t elements_per_thread_at_least = std::uint64_t{1} << 20;
  if (n < 2 * elements_per_thread_at_least) return finite_range(p, 0, n, nullptr);
  std::atomic<bool> found{false};
  parallel_ranges(n, elements_per_thread_at_least, [&](std::uint64_t begin, std::uint64_t end) {
    if (!finite_range(p, begin, end, &found)) found.store(true, std::memory_order_relaxed);
  });
  return !found.load();
}

void check_finite_argument(const std::string& name, const Matrix& m) {
  require_finite_argument(name, all_finite(m));
}

void require_finite_argument(const std::string& name, bool finite) {
  if (!finite) {
    throw std::invalid_argument(
        name + " contains NaN or Inf \xE2\x80\x94 filter or impute rows with non-finite values before calling");
  }
}

void require_finite_input(const char* operation, const Matrix& m) {
  if (!all_finite(m)) {
    throw std::invalid_argument(operation_message(operation, "input matrix must not contain NaN or Inf"));
  }
}

void require_finite_inputs(const char* operation, const Matrix& a, const Matrix& b) {
  if (!all_finite(a) || !all_finite(b)) {
    throw std::invalid_argument(operation_message(operation, "input matrices must not contain NaN or Inf"));
  }
}

}  // namespace wexa

#include "foundations/blas_threads.hpp"

#include <mutex>

// OpenBLAS's own controls, looked up when the module is loaded. Declared
// weak: with another BLAS behind Armadillo they are absent (null), and the
// hold does nothing.
extern "C" {
void openblas_set_num_threads(int) __attribute__((weak));
int openblas_get_num_threads(void) __attribute__((weak));
}

namespace wexa {

namespace {

bool have_openblas() { return openblas_set_num_threads != nullptr && openblas_get_num_threads != nullptr; }

// The one hold over the process-wide count: how many holders live, and the
// count found when the first began. It mirrors a setting that OpenBLAS
// keeps for the whole process, so it is process-wide too; nested or
// concurrent holders would otherwise save one another's 1 and leave it set.
struct Hold {
  std::mutex lock;
  long holders = 0;
  int found = 0;
};

Hold& hold() {
  static Hold h;
  return h;
}

}  // namespace

SerialBlas::SerialBlas() {
  if (!have_openblas()) return;
  Hold& h = hold();
  const std::lock_guard<std::mutex> guard(h.lock);
  if (h.holders++ == 0) {
    h.found = openblas_get_num_threads();
    if (h.found > 1) openblas_set_num_threads(1);
  }
}

SerialBlas::~SerialBlas() {
  if (!have_openblas()) return;
  Hold& h = hold();
  const std::lock_guard<std::mutex> guard(h.lock);
  if (--h.holders == 0 && h.found > 1) openblas_set_num_threads(h.found);
}

int blas_thread_count() { return have_openblas() ? openblas_get_num_threads() : 0; }

}  // namespace wexa

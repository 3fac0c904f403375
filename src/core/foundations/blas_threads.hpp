// BLAS and LAPACK on the calling thread while the library works.
//
// OpenBLAS (its pthreads build, Debian's default) shares out a large enough
// call over a pool of its own, and after the call its workers keep spinning
// for a while (about a tenth of a second) before they sleep. On a machine
// with few cores they then hold the cores that the library's own split
// (parallel_ranges) starts on next, and both slow down: node positions on
// two cores took three times longer in the median than with one BLAS
// thread. The calls the core makes are either small (a few codes or
// dimensions against many units, where splitting costs more than it saves)
// or sit beside a split of its own, so the core makes them on the calling
// thread and keeps its cores for its own split.
//
// OpenBLAS's thread count is one setting for the whole process: the caller's
// own NumPy may share it. So it is set to 1 only while the core works and
// set back to what it was afterwards.
#pragma once

namespace wexa {

// While an object of this type lives, BLAS and LAPACK calls run on the
// thread that makes them (OpenBLAS's thread count is 1). When the last
// living one ends, the count is set back to what it was when the first one
// began, so the setting is left as it was found. Holders may nest and may
// live on several threads at once; they count as one hold. Without
// OpenBLAS behind Armadillo (another BLAS, or a single-threaded build) it
// does nothing. A count that the process sets on another thread while a
// hold lasts is replaced by the one found at its start when it ends.
class SerialBlas {
 public:
  SerialBlas();
  ~SerialBlas();
  SerialBlas(const SerialBlas&) = delete;
  SerialBlas& operator=(const SerialBlas&) = delete;
};

// OpenBLAS's current thread count, 0 without OpenBLAS. For tests and
// diagnostics.
int blas_thread_count();

}  // namespace wexa

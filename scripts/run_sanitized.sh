#!/usr/bin/env bash
# Builds the core, the module and the C++ tests with AddressSanitizer and
# UndefinedBehaviorSanitizer (every finding fatal) and runs both test suites
# under them: LeakSanitizer on the C++ tests, nanobind's leak report made
# fatal at interpreter exit for the Python tests. Expects the dependencies of
# scripts/install_deps.sh.
set -euo pipefail
export PIP_ROOT_USER_ACTION=ignore
cd "$(dirname "$0")/.."

build=build/sanitize
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DLIBWEXA_SANITIZE=ON \
  -DLIBWEXA_BUILD_TESTS=ON -DLIBWEXA_LEAK_ABORT=ON >/dev/null
cmake --build "$build" -j2

export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:allocator_may_return_null=1 ctest --test-dir "$build" --output-on-failure

# libstdc++ is preloaded with the runtime so that its exception interceptor
# finds the real __cxa_throw. Impossible allocations must fail as they do
# without the sanitizer (std::bad_alloc, MemoryError). The interpreter itself
# leaks by design, so leak detection is off for it; the module's own leaks are
# caught by nanobind's report and the heap checks.
# pytest's usual capture of file descriptor 2 would swallow a report
# written as the process ends, so only sys.stderr is captured and the
# descriptor goes to a file, whose report is shown if the run fails.
stderr_log="$PWD/$build/pytest-stderr.log"
status=0
LD_PRELOAD="$(g++ -print-file-name=libasan.so) $(g++ -print-file-name=libstdc++.so)" \
ASAN_OPTIONS=detect_leaks=0:abort_on_error=1:allocator_may_return_null=1 \
PYTHONPATH="$PWD/$build" \
  python3 -m pytest -q --capture=sys -p no:cacheprovider tests 2>"$stderr_log" || status=$?
if [ "$status" -ne 0 ]; then
  grep -v '^warning: ' "$stderr_log" | grep -v '^$' | tail -n 60 >&2
fi
exit "$status"

#!/usr/bin/env bash
# Builds the core, the module and the C++ tests with AddressSanitizer and
# UndefinedBehaviorSanitizer (every finding fatal) and runs both test suites
# under them and LeakSanitizer. Expects the dependencies of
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

# The Python suite runs under all three sanitizers at once (see
# scripts/check_module_leaks.py): the interpreter keeps memory of its own
# until exit, so only leaked blocks allocated by the module's code fail the
# run; nanobind's leak report is fatal at exit as well. The browser tests stay
# out (Chromium would inherit the preloaded sanitizer runtime), and so do the
# Dask cluster tests (each worker process would load the runtime and take
# minutes to start); both run in the plain stage.
python3 scripts/check_module_leaks.py "$build" -m "not browser and not cluster" tests

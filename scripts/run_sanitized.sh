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

# The Python suite runs under the sanitizers (see scripts/check_module_leaks.py).
# The tests that call the compiled modules directly (every _libwexa function,
# fuzzed, every wexa._engine pass, the table writers with the compiled float
# text) also run under LeakSanitizer: the interpreter keeps memory of its own
# until exit, so only leaked blocks allocated by the module's code fail the
# run; nanobind's leak report is fatal at exit as well. An array still held
# at exit counts as leaked too (the interpreter does not free everything it
# holds then), so these tests make their arrays inside the test, never as
# parameters at collection, which pytest holds until the process ends. The rest of the analysis tests, whose time goes to pandas
# and matplotlib, run for memory errors only: recording every allocation's
# stack there tripled the stage. The browser tests stay out (Chromium would
# inherit the preloaded sanitizer runtime), and so do the Dask cluster tests
# (each worker process would load the runtime and take minutes to start);
# both run in the plain stage.
direct=(tests/test_*.py tests/analysis/test_wexa_accumulation.py tests/analysis/test_wexa_contributions.py
        tests/analysis/test_wexa_ccd.py tests/analysis/test_wexa_relabelling.py tests/analysis/test_wexa_inference.py
        tests/analysis/test_wexa_engine_surface.py tests/analysis/test_wexa_outputs.py
        tests/analysis/test_wexa_export.py)
python3 scripts/check_module_leaks.py "$build" -m "not browser and not cluster" "${direct[@]}"
ignored=()
for f in "${direct[@]}"; do ignored+=("--ignore=$f"); done
python3 scripts/check_module_leaks.py "$build" --memory-errors-only -m "not browser and not cluster" "${ignored[@]}" tests

#!/usr/bin/env bash
# Installs everything, builds the module and the C++ tests, runs all tests.
set -euo pipefail
export PIP_ROOT_USER_ACTION=ignore
cd "$(dirname "$0")/.."

bash scripts/install_deps.sh
python3 -m pip install -q --disable-pip-version-check --no-build-isolation .

cmake -S . -B build/cpp -DLIBWEXA_BUILD_MODULE=OFF -DLIBWEXA_BUILD_TESTS=ON -DLIBWEXA_BUILD_BENCHMARKS=ON >/dev/null
cmake --build build/cpp -j2
ctest --test-dir build/cpp --output-on-failure

# The installed module is what is tested (the source tree holds no _libwexa).
python3 -m pytest -q tests

# The documentation site, warnings as errors: its examples run on the
# installed package, and a broken reference or a failing example fails here.
bash scripts/build_docs.sh -q

# The same suites once more under AddressSanitizer and UndefinedBehaviorSanitizer,
# every finding fatal (WEXA_SANITIZED=0 skips this stage for a quick run).
if [ "${WEXA_SANITIZED:-1}" != "0" ]; then
  bash scripts/run_sanitized.sh
fi

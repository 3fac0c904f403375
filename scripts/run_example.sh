#!/usr/bin/env bash
# Installs everything, builds and installs the module and the wexa package,
# runs the Python example, then the whole analysis of the bundled example
# data with the `wexa` command (results, plot and interactive page in wexa-demo/).
set -euo pipefail
export PIP_ROOT_USER_ACTION=ignore
cd "$(dirname "$0")/.."

bash scripts/install_deps.sh
python3 -m pip install -q --disable-pip-version-check --no-build-isolation .
python3 examples/end_to_end.py
wexa demo --out wexa-demo

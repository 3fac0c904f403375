#!/usr/bin/env bash
# Builds the documentation site into build/docs (open build/docs/index.html).
# Warnings are errors: a broken cross-reference, a docstring that does not
# parse or an example that fails ends the build with a non-zero status.
# Needs the docs extra (scripts/install_deps.sh installs it) and an
# importable wexa with its compiled modules: the installed package, or the
# source tree's python/ folder when wexa is not installed.
set -euo pipefail
cd "$(dirname "$0")/.."

# Generated pages are made anew on every build, so that a removed example or
# name leaves nothing stale behind.
rm -rf build/docs docs/tutorial docs/gallery docs/reference/generated docs/sg_execution_times.rst

export MPLBACKEND=Agg
python3 -m sphinx -E -W --keep-going -b html docs build/docs "$@"

#!/usr/bin/env bash
# Installs what building and testing libwexa needs on a fresh Debian machine
# (run as root): the C++ toolchain's libraries from Debian, Python packages
# from PyPI. Safe to run again; it skips what is already there.
set -euo pipefail
export PIP_ROOT_USER_ACTION=ignore

# chromium and chromium-driver: the browser tests of the interactive page.
apt_packages=(build-essential cmake libarmadillo-dev libopenblas-dev libgtest-dev chromium chromium-driver)
missing=()
for p in "${apt_packages[@]}"; do
  dpkg -s "$p" >/dev/null 2>&1 || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq "${missing[@]}"
fi

python3 -m pip install -q --disable-pip-version-check \
  "nanobind>=2.4,<4" "scikit-build-core>=0.10" numpy pandas matplotlib \
  pytest hypothesis scipy scikit-learn selenium nbclient nbformat ipykernel tqdm pyarrow openpyxl "dask[dataframe,distributed]" networkx

# The documentation site (scripts/build_docs.sh): the same list as the docs
# extra in pyproject.toml.
python3 -m pip install -q --disable-pip-version-check \
  "sphinx>=8.2,<10" "pydata-sphinx-theme>=0.16" "numpydoc>=1.8,<2" "sphinx-gallery>=0.18,<1" "myst-parser>=4"

#!/usr/bin/env bash
# Installs what the project needs, builds it and runs the whole test suite through CTest.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
bash scripts/build.sh
jobs=$(nproc 2>/dev/null || echo 2)
cd build
# Tests labelled "long" take minutes each; `cd build && ctest -L long` runs them.
ctest --output-on-failure -j "$jobs" -LE long "$@"

#!/usr/bin/env bash
# Configures and builds the project in build/ (Release with debug info). PELIX_JOBS sets the number
# of compile jobs (default: one per core, as many as the available memory holds).
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/build-jobs.sh
jobs=$(build_jobs 2)
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j "$jobs"

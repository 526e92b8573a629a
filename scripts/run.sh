#!/usr/bin/env bash
# The main job on a fresh machine: install what the project needs, build it, and start the
# window-less host on a fresh profile, which prints this machine's code and password.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
bash scripts/build.sh
profile="run-$(date +%s)-$$"
exec build/pelix-remote --cli --print-credentials --profile "$profile" "$@"

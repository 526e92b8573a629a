#!/usr/bin/env bash
# Builds the program and makes a release of it in build/bundle/: "Pelix Remote.app", its zip and
# the feed latest.json, signed with the key of the build setting PELIX_UPDATE_SIGNING_KEY (by
# default the development key in tests/data).
#   bash scripts/make-bundle.sh <version> [<base address of the archive>] [<build number>]
set -euo pipefail
cd "$(dirname "$0")/.."
version=${1:?usage: make-bundle.sh <version> [<base address>] [<build number>]}
base=${2:-}
build_number=${3:-}
bash scripts/build.sh
key=$(sed -n 's/^PELIX_UPDATE_SIGNING_KEY:FILEPATH=//p' build/CMakeCache.txt)
args=(--program build/pelix-remote --version "$version" --build "$build_number" --key "$key" --out build/bundle)
if [ -n "$base" ]; then
  args+=(--url "${base%/}/pelix-remote-$version.zip")
fi
build/update/pelix-bundle "${args[@]}"

#!/usr/bin/env bash
# Times a clean build of the normal configuration (scripts/build.sh's settings, RelWithDebInfo)
# without ccache, with two jobs confined to two cores, in a fresh folder removed afterwards. Prints
# the wall time, the CPU time (user+sys; on a busy machine (user+sys)/2 estimates the wall time of
# a quiet one), the load before and after and the slowest files.
#   CORES   the two cores to use (a taskset list, default 0,1)
set -euo pipefail
cd "$(dirname "$0")/.."
cores=${CORES:-0,1}
dir=$(mktemp -d "${TMPDIR:-/tmp}/pelix-build-time.XXXXXX")
trap 'rm -rf "$dir"' EXIT
unset CMAKE_CXX_COMPILER_LAUNCHER CMAKE_C_COMPILER_LAUNCHER
export CCACHE_DISABLE=1
cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
echo "load before: $(cut -d' ' -f1-3 /proc/loadavg)"
/usr/bin/time -f '%e %U %S' -o "$dir/time" taskset -c "$cores" cmake --build "$dir" -j2 >"$dir/build.log" ||
  { tail -30 "$dir/build.log"; exit 1; }
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"
read -r wall user sys <"$dir/time"
awk -v w="$wall" -v u="$user" -v s="$sys" -v c="$cores" 'BEGIN {
  printf "clean build, 2 jobs on cores %s: wall %.0f s (%.1f min), user+sys %.0f s (quiet estimate %.1f min)\n",
         c, w, w / 60, u + s, (u + s) / 120 }'
echo "slowest files (s):"
awk 'NR > 1 { printf "%8.1f %s\n", ($2 - $1) / 1000, $4 }' "$dir/.ninja_log" | sort -rn | head -10

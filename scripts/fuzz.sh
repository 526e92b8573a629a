#!/usr/bin/env bash
# Builds every fuzz harness with clang, libFuzzer, AddressSanitizer and UndefinedBehaviorSanitizer
# in build-fuzz/, seeds each with inputs made by the program's own encoders, runs each for SECONDS
# (default 60) and prints executions and findings per harness. Names after SECONDS run only those
# harnesses (e.g. `scripts/fuzz.sh 300 options_fuzz`). Exit status 1 when any harness found
# something (the reproducer stays in build-fuzz/findings/<harness>/).
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
flags="-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer"
cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++ \
  -DPELIX_LIBFUZZER=ON -DCMAKE_CXX_FLAGS="$flags" \
  -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=address,undefined" >/dev/null
harnesses=${*:2}
harnesses=${harnesses:-$(ls fuzz/*_fuzz.cpp | xargs -n1 basename | sed 's/\.cpp$//')}
cmake --build build-fuzz -j "$(nproc 2>/dev/null || echo 2)" --target $harnesses
status=0
for h in $harnesses; do
  corpus=build-fuzz/corpus/$h findings=build-fuzz/findings/$h
  mkdir -p "$corpus" "$findings"
  log=build-fuzz/$h.log
  if PELIX_FUZZ_SEEDS="$corpus" build-fuzz/fuzz/$h "$corpus" -max_total_time="$seconds" \
       -artifact_prefix="$findings/" -print_final_stats=1 -close_fd_mask=2 >"$log" 2>&1; then
    result="no finding"
  else
    result="FINDING (see $log and $findings/)"
    status=1
  fi
  execs=$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$log" | grep -o '[0-9]*$' || echo "?")
  printf '%-28s %12s executions  %s\n' "$h" "$execs" "$result"
done
exit $status

#!/usr/bin/env bash
# Installs what the project needs, builds it and runs the whole test suite through CTest.
#   --sanitize        builds in build-sanitize/ with AddressSanitizer and UndefinedBehaviorSanitizer
#                     (undefined behaviour aborts, leaks fail) and runs the suite there; leaks inside
#                     third-party libraries are suppressed by scripts/sanitizer-leaks.supp.
#   --sanitize-units  the same build, but only the test programs that are not end to end (and the
#                     fuzz harnesses' short runs), and only their tests: CI's sanitizer step.
#   --tsan            builds the session-core, transfer and streaming unit-test programs in
#                     build-tsan/ with ThreadSanitizer and runs each of them once; any report fails
#                     the run. Other arguments go to the test programs (e.g. --gtest_filter=...).
# PELIX_JOBS sets the number of compile and test jobs (default: one per core; compiles no more than
# the available memory holds). Other arguments go to ctest.
set -euo pipefail
cd "$(dirname "$0")/.."
mode=plain
case "${1:-}" in
  --sanitize) mode=sanitize; shift ;;
  --sanitize-units) mode=units; shift ;;
  --tsan) mode=tsan; shift ;;
esac
if [ $mode = tsan ]; then
  bash scripts/install-deps.sh
  source scripts/build-jobs.sh
  programs="core_tests transfer_tests streaming_tests"
  cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPELIX_SANITIZE_THREAD=ON >/dev/null
  # shellcheck disable=SC2086
  cmake --build build-tsan -j "$(build_jobs 4)" --target $programs
  # A report makes the program exit with 66 once its tests are done; the tests give the programs
  # they start three times as long, as everything runs several times slower instrumented.
  export TSAN_OPTIONS="second_deadlock_stack=1"
  export PELIX_TEST_TIME_SCALE=3
  failed=""
  for program in $programs; do
    build-tsan/tests/$program "$@" || failed="$failed $program"
  done
  if [ -n "$failed" ]; then
    echo "ThreadSanitizer or test failures in:$failed" >&2
    exit 1
  fi
  exit 0
fi
bash scripts/install-deps.sh
source scripts/build-jobs.sh
jobs=${PELIX_JOBS:-$(nproc 2>/dev/null || echo 2)}
# Tests labelled "long" take minutes each; `cd build && ctest -L long` runs them.
selection=(-LE long)
if [ $mode = plain ]; then
  bash scripts/build.sh
  cd build
else
  cmake -S . -B build-sanitize -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPELIX_SANITIZE=ON >/dev/null
  # An instrumented compile of a Beast-heavy file peaks at about 3 GB (4.5 GB with full debug
  # information).
  if [ $mode = units ]; then
    cmake --build build-sanitize -j "$(build_jobs 4)" --target unit_tests
    # The end-to-end tests' program is not built: CTest stands a failing placeholder in for it.
    selection=(-LE 'long|e2e|bench' -E '^e2e_tests_NOT_BUILT$')
  else
    cmake --build build-sanitize -j "$(build_jobs 4)"
  fi
  # Programs the tests start inherit these. Exit status 23 marks a leak, so a child that leaks
  # fails the test that checks its exit.
  export ASAN_OPTIONS="detect_leaks=1:abort_on_error=0:detect_stack_use_after_return=0:verify_asan_link_order=0"
  export LSAN_OPTIONS="suppressions=$PWD/scripts/sanitizer-leaks.supp:print_suppressions=0"
  export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
  cd build-sanitize
  # Instrumented programs need about twice the time: half as many tests run at once, and the tests
  # give the programs twice as long to answer and to start their timed sessions.
  export PELIX_TEST_TIME_SCALE=2
  jobs=$(( jobs > 2 ? jobs / 2 : 1 ))
fi
ctest --output-on-failure -j "$jobs" "${selection[@]}" "$@"

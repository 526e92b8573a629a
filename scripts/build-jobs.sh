# Sourced by build.sh and test.sh. build_jobs GIB prints how many compile jobs to run at once:
# PELIX_JOBS when set, otherwise one per core, and never more than the available memory holds at
# GIB GiB per job (the compilers of the files that instantiate Beast's WebSocket streams need
# that much at their peak).
build_jobs() {
  local per_job_kib=$(( $1 * 1024 * 1024 ))
  local jobs=${PELIX_JOBS:-$(nproc 2>/dev/null || echo 2)}
  local available_kib
  available_kib=$(awk '/^MemAvailable:/ { print $2 }' /proc/meminfo 2>/dev/null || true)
  if [ -n "$available_kib" ] && [ -z "${PELIX_JOBS:-}" ]; then
    local fit=$(( available_kib / per_job_kib ))
    [ "$fit" -lt "$jobs" ] && jobs=$fit
  fi
  [ "$jobs" -lt 1 ] && jobs=1
  echo "$jobs"
}

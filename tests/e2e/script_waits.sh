# Sourced by the desktop scripts: waits bounded by the clock, not by a number of tries (a tool
# that takes half a second on a loaded machine would stretch them many times over), times
# PELIX_TEST_TIME_SCALE for slower builds, and cut short when a program they wait on has ended.
# The script keeps the processes it started in `pids` (in the order they started);
# `watch_program PID NAME` names one that every wait depends on, `unwatch_program PID` one about to
# end on purpose.
pids=()
declare -A watched=()
watch_program() { watched[$1]=$2; }
unwatch_program() { unset "watched[$1]"; }

# $1 seconds times PELIX_TEST_TIME_SCALE (a number of 1 or more), in microseconds.
scaled_us() {
  awk -v l="$1" -v s="${PELIX_TEST_TIME_SCALE:-1}" 'BEGIN { s += 0; if (s < 1) s = 1; printf "%d\n", l * s * 1000000 }'
}
now_us() { echo "${EPOCHREALTIME/./}"; }

# wait_for <command> [seconds, default 10]: runs the command until it succeeds. Returns 1 when the
# time is up, or at once when a watched program has ended (saying so on standard error).
wait_for() {
  local deadline pid
  deadline=$(( $(now_us) + $(scaled_us "${2:-10}") ))
  until eval "$1"; do
    for pid in "${!watched[@]}"; do
      if ! kill -0 "$pid" 2>/dev/null; then
        local code=0
        wait "$pid" 2>/dev/null || code=$?
        echo "(${watched[$pid]} ended with code $code)" >&2
        return 1
      fi
    done
    [ "$(now_us)" -lt "$deadline" ] || return 1
    sleep 0.1
  done
}

# Stops what the script started, last first: the programs end while the service, the bus and the X
# server they use are still there. Each must end by itself on SIGTERM: one still running 10
# seconds (times the scale) later fails the script, with its command line, and is killed.
stop_started() {
  local status=$1 i pid deadline
  for (( i = ${#pids[@]} - 1; i >= 0; i-- )); do
    pid=${pids[i]}
    kill "$pid" 2>/dev/null || continue
    deadline=$(( $(now_us) + $(scaled_us 10) ))
    while kill -0 "$pid" 2>/dev/null && [ "$(now_us)" -lt "$deadline" ]; do sleep 0.05; done
    if kill -0 "$pid" 2>/dev/null; then
      echo "FAIL: still running after SIGTERM: $(ps -o args= -p "$pid" 2>/dev/null)" >&2
      kill -KILL "$pid" 2>/dev/null || true
      status=1
    fi
  done
  wait 2>/dev/null || true
  return "$status"
}

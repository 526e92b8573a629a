#!/usr/bin/env bash
# Capture to decode on one machine: the rendezvous service, a host on a 1920x1080 Xvfb showing the
# moving test pattern and a window-less viewer over loopback; then the same over relays that drop
# 5 % and 10 % of what they forward. Prints the median and p90 of the viewer's per-second `total`,
# its SUMMARY means and the loss its feedback reported over the whole run.
#
#   bash bench/capture_to_decode.sh [build-dir] [seconds]
set -euo pipefail
build=${1:-build}
seconds=${2:-20}
work=$(mktemp -d)
pids=()

wait_for() {  # file pattern
  for _ in $(seq 300); do grep -qE "$2" "$1" 2>/dev/null && return 0; sleep 0.1; done
  echo "no '$2' in $1" >&2; exit 1
}
stop_all() {  # the service and host of one run
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  pids=()
}

Xvfb -displayfd 1 -nolisten tcp -screen 0 1920x1080x24 >"$work/x" 2>/dev/null &
xvfb=$!
trap 'stop_all; kill $xvfb 2>/dev/null || true; wait 2>/dev/null || true; rm -rf "$work"' EXIT
for _ in $(seq 100); do [ -s "$work/x" ] && break; sleep 0.1; done
display=:$(head -1 "$work/x")

run() {  # label, relay loss ("" for a direct path)
  local label=$1 loss=$2 dir="$work/$1" service_args=() viewer_args=()
  mkdir -p "$dir/home"
  [ -n "$loss" ] && { service_args=(--relay-loss "$loss"); viewer_args=(--force-relay); }
  local port=$((20000 + RANDOM % 20000))
  "$build/server/pelix-rendezvous" --port "$port" "${service_args[@]}" >"$dir/service.out" 2>"$dir/service.err" &
  pids+=($!)
  export HOME="$dir/home" PLXR_CREDENTIAL_STORE=file PLXR_SERVER="127.0.0.1:$port"
  export PLXR_WS="ws://127.0.0.1:$port/pelix-remote/ws"
  DISPLAY=$display "$build/pelix-remote" --background --print-credentials --profile host --test-pattern \
    >"$dir/host.out" 2>"$dir/host.err" &
  pids+=($!)
  wait_for "$dir/host.out" '^SERVER online'
  local id password
  read -r id password < <(sed -nE 's/^ID=([0-9]+) PASSWORD=(\S+)$/\1 \2/p' "$dir/host.out")
  "$build/pelix-remote" --headless --verbose --profile viewer --connect "$id" --password "$password" \
    --seconds "$seconds" "${viewer_args[@]}" >"$dir/viewer.out" 2>"$dir/viewer.err" || true
  stop_all
  # The first two seconds are the start-up; SUMMARY leaves them out too.
  local totals
  totals=$(grep '^STATS ' "$dir/viewer.out" | tail -n +3 | sed -nE 's/.* total=([0-9.]+) .* n=([1-9][0-9]*) .*/\1/p' | sort -g)
  local count
  count=$(printf '%s\n' "$totals" | grep -c . || true)
  echo "$label ($(grep '^STATS ' "$dir/viewer.out" | tail -1 | sed -nE 's/.* (path=[a-z]+).*/\1/p')):"
  if [ "$count" -eq 0 ]; then
    echo "  no frames"; tail -3 "$dir/viewer.out" "$dir/viewer.err" | sed 's/^/  /'; return
  fi
  printf '%s\n' "$totals" | awk -v n="$count" '
    { v[NR] = $1 }
    END { m = v[int((n + 1) / 2)]; p = v[int(0.9 * (n - 1)) + 1]
          printf "  total per second (%d s): median %.1f ms, p90 %.1f ms\n", n, m, p }'
  sed -nE 's/^SUMMARY /  SUMMARY /p' "$dir/viewer.out"
  # What the viewer's feedback told the host over the whole run (each STATS line shows only the
  # last tenth of a second).
  grep -oE 'Phản hồi: mất [0-9]+/[0-9]+ gói' "$dir/viewer.err" | sed -E 's/.* ([0-9]+)\/([0-9]+) .*/\1 \2/' |
    awk '{ l += $1; e += $2 } END { if (e) printf "  feedback: %d of %d host packets lost (%.2f %%)\n", l, e, 100 * l / e }'
}

run "direct" ""
run "relay dropping 5 %" 0.05
run "relay dropping 10 %" 0.10

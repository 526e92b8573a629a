#!/usr/bin/env bash
# Glass to glass on one machine: the rendezvous service, a host on a 1920x1080 Xvfb and a viewer
# with its window on a 2560x1440 Xvfb, over loopback; then the meter on a quiet screen and on a
# screen with a moving block of fresh noise, each followed by the median time of each stage (from
# the viewer's log of frames shown) and the viewer's mean bitrate.
#
#   bash bench/glass_to_glass.sh [build-dir] [seconds]
set -euo pipefail
build=${1:-build}
seconds=${2:-10}
work=$(mktemp -d)
pids=()
cleanup() { for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; wait 2>/dev/null || true; rm -rf "$work"; }
trap cleanup EXIT

xserver() {  # size: starts the server in this shell (so that cleanup ends it); its display in $work/x<size>
  Xvfb -displayfd 1 -nolisten tcp -screen 0 "$1x24" >"$work/x$1" 2>/dev/null &
  pids+=($!)
  for _ in $(seq 100); do [ -s "$work/x$1" ] && break; sleep 0.1; done
}
wait_for() {  # file pattern
  for _ in $(seq 300); do grep -qE "$2" "$1" 2>/dev/null && return 0; sleep 0.1; done
  echo "no '$2' in $1" >&2; exit 1
}

port=$((20000 + RANDOM % 20000))
"$build/server/pelix-rendezvous" --port "$port" >"$work/service.out" 2>"$work/service.err" &
pids+=($!)
export HOME="$work/home" PLXR_CREDENTIAL_STORE=file PLXR_SERVER="127.0.0.1:$port" PLXR_WS="ws://127.0.0.1:$port/pelix-remote/ws"
mkdir -p "$HOME"
xserver 1920x1080
xserver 2560x1440
host_display=:$(head -1 "$work/x1920x1080")
viewer_display=:$(head -1 "$work/x2560x1440")

DISPLAY=$host_display "$build/pelix-remote" --cli --print-credentials --profile host >"$work/host.out" 2>"$work/host.err" &
pids+=($!)
wait_for "$work/host.out" '^SERVER online'
read -r id password < <(sed -nE 's/^ID=([0-9]+) PASSWORD=(\S+)$/\1 \2/p' "$work/host.out")

run_for=$(( seconds * 2 + 30 ))
DISPLAY=$viewer_display QT_QPA_PLATFORM=xcb PLXR_FRAME_LOG="$work/frames.log" "$build/pelix-remote" --profile viewer --connect "$id" \
  --password "$password" --seconds "$run_for" >"$work/viewer.out" 2>"$work/viewer.err" &
pids+=($!)
wait_for "$work/viewer.out" '^WINDOW [1-9]'
wait_for "$work/viewer.out" '^STATS 1920x1080'

mean_mbps() {  # the viewer's STATS lines from line $1 on
  tail -n +"$1" "$work/viewer.out" | sed -nE 's/^STATS .* mbps=([0-9.]+) .*/\1/p' |
    awk '{ s += $1; n++ } END { if (n) printf "%.1f", s / n; else printf "?" }'
}
for mode in quiet noise; do
  from=$(( $(wc -l <"$work/viewer.out") + 1 ))
  flag=(); [ "$mode" = noise ] && flag=(--noise)
  "$build/bench/glass_to_glass_meter" --host-display "$host_display" --viewer-display "$viewer_display" \
    --seconds "$seconds" --frame-log "$work/frames.log" "${flag[@]}"
  echo "  viewer's bitrate meanwhile: $(mean_mbps "$from") Mbit/s"
done

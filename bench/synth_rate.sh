#!/usr/bin/env bash
# The synthetic source's real rate: the rendezvous service, a host with PLXR_SYNTH (2880x1864
# images on a fixed schedule of 60 a second, whatever the screen shows) and a window-less viewer
# over loopback. Prints the frames per second the viewer received, second by second after the
# start-up, with the host's encode times, which the schedule absorbs while they stay below 1/60 s.
#
#   bash bench/synth_rate.sh [build-dir] [seconds]
set -euo pipefail
build=${1:-build}
seconds=${2:-10}
work=$(mktemp -d)
pids=()

wait_for() {  # file pattern
  for _ in $(seq 300); do grep -qE "$2" "$1" 2>/dev/null && return 0; sleep 0.1; done
  echo "no '$2' in $1" >&2; exit 1
}

Xvfb -displayfd 1 -nolisten tcp -screen 0 1280x800x24 >"$work/x" 2>/dev/null &
pids+=($!)
trap 'for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; wait 2>/dev/null || true; rm -rf "$work"' EXIT
for _ in $(seq 100); do [ -s "$work/x" ] && break; sleep 0.1; done
display=:$(head -1 "$work/x")

mkdir -p "$work/home"
port=$((20000 + RANDOM % 20000))
"$build/server/pelix-rendezvous" --port "$port" >"$work/service.out" 2>"$work/service.err" &
pids+=($!)
export HOME="$work/home" PLXR_CREDENTIAL_STORE=file PLXR_SERVER="127.0.0.1:$port"
export PLXR_WS="ws://127.0.0.1:$port/pelix-remote/ws"
DISPLAY=$display PLXR_SYNTH=1 "$build/pelix-remote" --background --print-credentials --profile host \
  >"$work/host.out" 2>"$work/host.err" &
pids+=($!)
wait_for "$work/host.out" '^SERVER online'
read -r id password < <(sed -nE 's/^ID=([0-9]+) PASSWORD=(\S+)$/\1 \2/p' "$work/host.out")
"$build/pelix-remote" --headless --profile viewer --connect "$id" --password "$password" \
  --seconds "$seconds" >"$work/viewer.out" 2>"$work/viewer.err" || true

echo "frames per second at the viewer (after the first two seconds):"
grep '^STATS ' "$work/viewer.out" | tail -n +3 | sed -nE 's/.* fps=([0-9]+) .*/  \1/p' | tr '\n' ' '
echo
sed -nE 's/^SUMMARY /  SUMMARY /p' "$work/viewer.out"
grep -oE 'Mã hoá 2880x1864: .*' "$work/host.err" | sed 's/^/  host: /' || echo "  host: fewer than 150 frames encoded"

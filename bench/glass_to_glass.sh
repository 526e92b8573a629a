#!/usr/bin/env bash
# Glass to glass on one machine: the rendezvous service, a host on a 1920x1080 Xvfb and a viewer
# with its window on a 2560x1440 Xvfb, over loopback; then the meter on a quiet screen and on a
# screen with a moving block of fresh noise (512 px square unless --block says otherwise), each
# followed by the processor time of the host and the viewer over the measured span, the median time
# of each stage (from the viewer's log of frames shown) and the viewer's mean bitrate.
#
# With --against DIR, a second build (its programs in DIR, e.g. today's main built elsewhere) is
# measured on the same screens in the same run: the two take turns, a fresh session each, in the
# order A B, B A, ... for --rounds rounds (3 unless told), and a summary prints for each scene the
# median over the rounds of both builds' median, p99, updates/s and host and viewer processor time,
# and their ratios (this build ÷ the other). On a shared, loaded machine only the ratios mean much.
#
#   bash bench/glass_to_glass.sh [build-dir] [seconds] [--against DIR] [--rounds N] [--block N]
set -euo pipefail
positional=()
against=""
rounds=""
block=512
while [ $# -gt 0 ]; do
  case "$1" in
    --against) against=$2; shift 2 ;;
    --rounds) rounds=$2; shift 2 ;;
    --block) block=$2; shift 2 ;;
    *) positional+=("$1"); shift ;;
  esac
done
build=${positional[0]:-build}
seconds=${positional[1]:-10}
if [ -n "$against" ]; then rounds=${rounds:-3}; else rounds=${rounds:-1}; fi
for dir in "$build" ${against:+"$against"}; do
  [ -x "$dir/pelix-remote" ] || { echo "no $dir/pelix-remote" >&2; exit 2; }
done
work=$(mktemp -d)
pids=()
session=()
stop_session() {
  for p in "${session[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${session[@]}"; do wait "$p" 2>/dev/null || true; done
  session=()
}
cleanup() {
  stop_session
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# Started in this shell, not in a command substitution's, so that the server is in `pids` and
# stops at the end.
xserver() {  # size, name of the variable that takes the display
  Xvfb -displayfd 1 -nolisten tcp -screen 0 "$1x24" >"$work/x$1" 2>/dev/null &
  pids+=($!)
  for _ in $(seq 100); do [ -s "$work/x$1" ] && break; sleep 0.1; done
  printf -v "$2" ':%s' "$(head -1 "$work/x$1")"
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
xserver 1920x1080 host_display
xserver 2560x1440 viewer_display

# One session of one build: host and viewer, each with a profile of that build's own, until the
# viewer shows full-size frames. Sets host_pid, viewer_pid and the run's file prefix `run`.
start_session() {  # label, build directory, round
  local label=$1 dir=$2
  run="$work/$label.$3"
  DISPLAY=$host_display "$dir/pelix-remote" --cli --print-credentials --profile "host-$label" >"$run.host.out" 2>"$run.host.err" &
  host_pid=$!
  session+=($host_pid)
  wait_for "$run.host.out" '^SERVER online'
  local id password
  read -r id password < <(sed -nE 's/^ID=([0-9]+) PASSWORD=(\S+)$/\1 \2/p' "$run.host.out")
  DISPLAY=$viewer_display QT_QPA_PLATFORM=xcb PLXR_FRAME_LOG="$run.frames.log" "$dir/pelix-remote" --profile "viewer-$label" \
    --connect "$id" --password "$password" --seconds $(( seconds * 2 + 90 )) >"$run.viewer.out" 2>"$run.viewer.err" &
  viewer_pid=$!
  session+=($viewer_pid)
  wait_for "$run.viewer.out" '^WINDOW [1-9]'
  wait_for "$run.viewer.out" '^STATS 1920x1080'
}

mean_mbps() {  # the viewer's STATS lines from line $1 on
  tail -n +"$1" "$run.viewer.out" | sed -nE 's/^STATS .* mbps=([0-9.]+) .*/\1/p' |
    awk '{ s += $1; n++ } END { if (n) printf "%.1f", s / n; else printf "?" }'
}

measure() {  # label, build directory, round
  echo "== $1 ($2), round $3 of $rounds"
  start_session "$1" "$2" "$3"
  for mode in quiet noise; do
    local from flag=()
    from=$(( $(wc -l <"$run.viewer.out") + 1 ))
    [ "$mode" = noise ] && flag=(--noise --block "$block")
    "$build/bench/glass_to_glass_meter" --host-display "$host_display" --viewer-display "$viewer_display" \
      --seconds "$seconds" --frame-log "$run.frames.log" --cpu "host=$host_pid" --cpu "viewer=$viewer_pid" \
      "${flag[@]}" | tee "$work/result.$1.$mode.$3"
    echo "  viewer's bitrate meanwhile: $(mean_mbps "$from") Mbit/s"
  done
  stop_session
}

for round in $(seq "$rounds"); do
  if [ -z "$against" ]; then
    measure this "$build" "$round"
  elif [ $(( round % 2 )) -eq 1 ]; then
    measure this "$build" "$round"; measure other "$against" "$round"
  else
    measure other "$against" "$round"; measure this "$build" "$round"
  fi
done
[ -n "$against" ] || exit 0

# One figure of every round's result of a build and scene, as lines of numbers.
figure() {  # label, scene, figure name
  for f in "$work"/result."$1"."$2".*; do
    case "$3" in
      median) sed -nE 's/^glass to glass .*: median ([0-9.]+) ms.*/\1/p' "$f" ;;
      p99) sed -nE 's/^glass to glass .* p99 ([0-9.]+) ms.*/\1/p' "$f" ;;
      updates) sed -nE 's/^glass to glass .* ([0-9.]+) updates\/s.*/\1/p' "$f" ;;
      host) sed -nE 's/^  processor time .* host ([0-9.]+) %.*/\1/p' "$f" ;;
      viewer) sed -nE 's/^  processor time .* viewer ([0-9.]+) %.*/\1/p' "$f" ;;
    esac
  done 2>/dev/null || true
}
median_of() { sort -g | awk '{ v[n++] = $1 } END { if (!n) print "?"; else if (n % 2) print v[(n - 1) / 2]; else print (v[n / 2 - 1] + v[n / 2]) / 2 }'; }

echo
echo "== summary: median over $rounds rounds; this = $build, other = $against; ratio = this / other"
printf '%-7s %-20s %10s %10s %8s\n' scene figure this other ratio
for mode in quiet noise; do
  for name in median:"median (ms)" p99:"p99 (ms)" updates:"updates/s" host:"host CPU (% core)" viewer:"viewer CPU (% core)"; do
    key=${name%%:*}
    a=$(figure this "$mode" "$key" | median_of)
    b=$(figure other "$mode" "$key" | median_of)
    ratio=$(awk -v a="$a" -v b="$b" 'BEGIN { if (a == "?" || b == "?" || b + 0 == 0) print "?"; else printf "%.2f", a / b }')
    printf '%-7s %-20s %10s %10s %8s\n' "$mode" "${name#*:}" "$a" "$b" "$ratio"
  done
done

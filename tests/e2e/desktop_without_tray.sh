#!/usr/bin/env bash
# The application on a desktop without a tray host (Debian 12's GNOME has none without an
# extension), under a private X server: the main window opens centred on the screen and stands in
# for the tray item. The log says once that there is no tray; closing the window minimises it and
# never withdraws it; a viewer that starts controlling this machine brings it back. Exits 77
# (skipped) when the X tools are missing.
#   desktop_without_tray.sh <pelix-remote> <pelix-rendezvous> <wm_close>
set -euo pipefail
program=$1 service=$2 wm_close=$3
source "$(dirname "$0")/test_environment.sh"
for tool in Xvfb xdotool xprop xwininfo python3; do
  command -v "$tool" >/dev/null || { echo "missing $tool"; exit 77; }
done
source "$(dirname "$0")/script_waits.sh"
work=$(mktemp -d)
cleanup() {
  local status=$?
  stop_started "$status" || status=$?
  rm -rf "$work"
  exit "$status"
}
trap cleanup EXIT

fail() {
  { echo "FAIL: $*"; for f in "$work"/*.out "$work"/*.err; do echo "== $f"; cat "$f"; done; } >&2
  exit 1
}

# A private X server on a free display, without a window manager or a tray host; no session bus,
# so no tray over D-Bus either. -noreset: a server resets when its last client leaves, and a
# connection made meanwhile (the application's first) fails.
exec {fd}<> <(:)
Xvfb -displayfd $fd -screen 0 1280x800x24 -nolisten tcp -noreset >"$work/xvfb.err" 2>&1 &
pids+=($!)
read -r -t 20 display <&$fd || fail "Xvfb gave no display"
export DISPLAY=:$display

port=$(python3 -c "import socket; s=socket.socket(); s.bind(('127.0.0.1', 0)); print(s.getsockname()[1])")
"$service" --port "$port" --no-connect-limit >"$work/service.out" 2>"$work/service.err" &
pids+=($!)
wait_for 'grep -q "^LISTENING" "$work/service.out"' 20 || fail "the service did not start"
export PLXR_SERVER=127.0.0.1:$port PLXR_WS=ws://127.0.0.1:$port/pelix-remote/ws PLXR_CREDENTIAL_STORE=file
export HOME=$work/home XDG_CONFIG_HOME=$work/home/.config XDG_STATE_HOME=$work/home/.state
mkdir -p "$HOME"

"$program" --profile app >"$work/app.out" 2>"$work/app.err" &
pids+=($!)
watch_program $! "the application"
window=
find_window() { window=$(xdotool search --onlyvisible --name '^Pelix Remote$' 2>/dev/null | head -1); [ -n "$window" ]; }
wait_for find_window 30 || fail "no main window"

# Centred: without a window manager there is no frame, so the window itself is (once its content
# has taken its full height).
centred() {
  eval "$(xdotool getwindowgeometry --shell "$window")"
  [ $((X * 2 + WIDTH - 1280)) -le 2 ] && [ $((1280 - X * 2 - WIDTH)) -le 2 ] &&
    [ $((Y * 2 + HEIGHT - 800)) -le 2 ] && [ $((800 - Y * 2 - HEIGHT)) -le 2 ]
}
wait_for centred 5 || fail "main window at $X,$Y (${WIDTH}x$HEIGHT), not centred"

log="$XDG_STATE_HOME/Pelix Remote/app.log"
no_tray='Không có khay hệ thống'
wait_for 'grep -q "$no_tray" "$log" 2>/dev/null' 10 || fail "the log does not say that there is no tray"

# A close minimises: Qt marks the window iconic for the window manager and keeps it mapped.
iconic() { xprop -id "$window" WM_HINTS | grep -q 'Initial state is Iconic State'; }
mapped() { xwininfo -id "$window" | grep -q 'Map State: IsViewable'; }
"$wm_close" "$window"
wait_for iconic 10 || fail "closing the main window did not minimise it: $(xprop -id "$window" WM_HINTS)"
mapped || fail "closing the main window withdrew it"
sleep 0.5
mapped || fail "the main window was withdrawn after its close"

# A viewer starts controlling this machine: the window comes back.
profile="$XDG_CONFIG_HOME/Pelix Remote/app"
code=$(python3 -c 'import json, sys; print(json.load(open(sys.argv[1]))["deviceId"])' "$profile/config.json")
password=$(python3 -c 'import json, sys; print(json.load(open(sys.argv[1]))["password"])' "$profile/credentials.json")
"$program" --profile viewer --headless --connect "$code" --password "$password" --seconds 60 \
  >"$work/viewer.out" 2>"$work/viewer.err" &
pids+=($!)
watch_program $! "the viewer"
wait_for 'grep -q "^CONNECTED" "$work/viewer.out"' 60 || fail "the viewer did not connect"
wait_for '! iconic' 10 || fail "a controlling viewer did not bring the main window back"
mapped || fail "the main window is not shown while controlled"

said=$(grep -c "$no_tray" "$log")
[ "$said" -eq 1 ] || fail "the log says $said times that there is no tray"
echo PASS

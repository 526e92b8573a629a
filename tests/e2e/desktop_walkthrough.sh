#!/usr/bin/env bash
# The main window and the tray item driven like a user would, under a private X server with a tray
# host: the real service, a window-less host the application connects to, and scripted viewers
# that control the application, push files into it and are told when it quits. Writes screenshots
# to the folder given. Exits 77 (skipped) when the X tools are missing.
#   desktop_walkthrough.sh <pelix-remote> <pelix-rendezvous> <screenshot folder> <wm_close>
set -euo pipefail
program=$1 service=$2 shots=$3 wm_close=$4
here=$(cd "$(dirname "$0")" && pwd)
source "$here/test_environment.sh"
for tool in Xvfb dbus-daemon trayer xdotool xclip import; do
  command -v "$tool" >/dev/null || { echo "missing $tool"; exit 77; }
done
mkdir -p "$shots"
work=$(mktemp -d)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

fail() {
  { echo "FAIL: $*"; for f in "$work"/*.out "$work"/*.err; do echo "== $f"; cat "$f"; done; } >&2
  exit 1
}
# Opens the tray menu with a left click on the tray item and waits for it to show; its window is
# then $menu_window.
shown_windows() { xdotool search --onlyvisible --classname pelix-remote 2>/dev/null | wc -l; }
open_tray_menu() {
  local before
  before=$(xdotool search --onlyvisible --classname pelix-remote 2>/dev/null | sort)
  menu_before=$(shown_windows)
  xdotool mousemove 1268 12 click 1
  for _ in $(seq 100); do
    [ "$(shown_windows)" -gt "$menu_before" ] && break
    sleep 0.1
  done
  sleep 0.3
  menu_window=$(comm -13 <(echo "$before") <(xdotool search --onlyvisible --classname pelix-remote 2>/dev/null | sort) |
    head -1)
}
# How many pixels of the picture $1 (cut to the geometry $2, e.g. 24x24+1256+0) are of a hue:
# "danger" (the red of the being-controlled badge, within a small tolerance) or "reddish".
count_pixels() {
  convert "$1" -crop "$2" +repage txt:- | awk -v hue="$3" 'NR > 1 {
    split($2, c, /[(),]/)
    r = c[2]; g = c[3]; b = c[4]
    if (hue == "danger") n += (r >= 217 && r <= 241 && g >= 47 && g <= 71 && b >= 47 && b <= 71)
    else n += (r - (g > b ? g : b) > 80)
  } END { print n + 0 }'
}
# Closes the open tray menu and waits for it to go, so that the next click reaches the window below.
close_tray_menu() {
  xdotool key Escape
  for _ in $(seq 100); do
    [ "$(shown_windows)" -le "$menu_before" ] && break
    sleep 0.1
  done
}
# Waits up to 10 s for the clipboard to hold text matching $1; prints it.
wait_clipboard() {
  local text
  for _ in $(seq 100); do
    text=$(xclip -o -selection clipboard 2>/dev/null || true)
    [[ "$text" =~ $1 ]] && { printf '%s' "$text"; return 0; }
    sleep 0.1
  done
  fail "the clipboard reads '$text', not /$1/"
}
# Waits up to $3 seconds (times PELIX_TEST_TIME_SCALE, for slower builds) for a line matching $2
# in file $1.
wait_line() {
  local file=$1 pattern=$2 t=0 tries
  tries=$(awk -v l="${3:-30}" -v s="${PELIX_TEST_TIME_SCALE:-1}" 'BEGIN { s += 0; print int(l * 5 * (s > 1 ? s : 1)) }')
  until grep -qE "$pattern" "$file" 2>/dev/null; do
    sleep 0.2; t=$((t + 1))
    [ $t -lt "$tries" ] || fail "no line /$pattern/ in $(basename "$file")"
  done
}

# A private X server on a free display, with a tray host.
exec {fd}<> <(:)
Xvfb -displayfd $fd -screen 0 1280x800x24 -nolisten tcp >"$work/xvfb.err" 2>&1 &
pids+=($!)
read -r -t 20 display <&$fd || fail "Xvfb gave no display"
export DISPLAY=:$display
# A private session bus for everything on the display: without one, libdbus would start a bus for
# the display that outlives the run.
mkdir "$work/bus"
exec {bus_fd}<> <(:)
dbus-daemon --config-file="$here/../support/session_bus.conf" --nofork --nopidfile --print-address=$bus_fd \
  --address="unix:dir=$work/bus" >"$work/bus.err" 2>&1 &
pids+=($!)
read -r -t 20 DBUS_SESSION_BUS_ADDRESS <&$bus_fd || fail "dbus-daemon gave no address"
export DBUS_SESSION_BUS_ADDRESS
trayer --edge top --align right --widthtype request --height 24 --transparent false >"$work/trayer.err" 2>&1 &
pids+=($!)

# The service on a free port.
port=$(python3 -c "import socket; s=socket.socket(); s.bind(('127.0.0.1', 0)); print(s.getsockname()[1])")
"$service" --port "$port" --no-connect-limit >"$work/service.out" 2>"$work/service.err" &
pids+=($!)
wait_line "$work/service.out" '^LISTENING'
export PLXR_SERVER=127.0.0.1:$port PLXR_WS=ws://127.0.0.1:$port/pelix-remote/ws PLXR_CREDENTIAL_STORE=file
export HOME=$work/home XDG_CONFIG_HOME=$work/home/.config XDG_STATE_HOME=$work/home/.state
mkdir -p "$HOME"

# A window-less host to connect to.
"$program" --cli --print-credentials --profile host >"$work/host.out" 2>"$work/host.err" &
host=$!
pids+=($host)
wait_line "$work/host.out" '^ID='
code=$(sed -nE 's/^ID=([0-9]+).*/\1/p' "$work/host.out")
password=$(sed -nE 's/.*PASSWORD=([^ ]+).*/\1/p' "$work/host.out")

# The windowed application.
"$program" --profile viewer >"$work/app.out" 2>"$work/app.err" &
app=$!
pids+=($app)
window=$(xdotool search --sync --onlyvisible --name '^Pelix Remote$' | head -1)
[ -n "$window" ] || fail "no main window"
# Centred on the screen, once its content has taken its full height.
centred() {
  eval "$(xdotool getwindowgeometry --shell "$window")"
  [ $((X * 2 + WIDTH - 1280)) -le 2 ] && [ $((1280 - X * 2 - WIDTH)) -le 2 ] &&
    [ $((Y * 2 + HEIGHT - 800)) -le 2 ] && [ $((800 - Y * 2 - HEIGHT)) -le 2 ]
}
for _ in $(seq 50); do centred && break; sleep 0.1; done
centred || fail "main window at $X,$Y (${WIDTH}x$HEIGHT), not centred"
xdotool windowactivate --sync "$window" 2>/dev/null || xdotool windowfocus --sync "$window"
sleep 1
import -window root "$shots/desktop-main-window.png"

# The machine code field keeps nine digits in groups, whatever is typed.
xdotool type --delay 30 '12-34a5678901'
xdotool key ctrl+a ctrl+c
wait_clipboard '^123 456 789$' >/dev/null
import -window root "$shots/desktop-typed-code.png"

# The copy buttons put the nine digits and the password on the clipboard.
own_code=$(sed -nE 's/.*"deviceId" *: *([0-9]+).*/\1/p' "$XDG_CONFIG_HOME/Pelix Remote/viewer/config.json" | head -1)
xdotool mousemove --window "$window" 260 201 click 1
wait_clipboard "^$(printf '%09d' "$own_code")\$" >/dev/null
xdotool mousemove --window "$window" 222 263 click 1
copied_password=$(wait_clipboard '^[a-z0-9]{8}$')

# "Mở cùng máy" writes the autostart entry and takes it away again.
entry="$XDG_CONFIG_HOME/autostart/pelix-remote.desktop"
xdotool mousemove --window "$window" 337 534 click 1
for _ in $(seq 50); do [ -f "$entry" ] && break; sleep 0.1; done
[ -f "$entry" ] || fail "no autostart entry"
xdotool mousemove --window "$window" 337 534 click 1
for _ in $(seq 50); do [ -f "$entry" ] || break; sleep 0.1; done
[ ! -f "$entry" ] || grep -q '^Hidden=true' "$entry" || fail "autostart entry stays"

# Code, password and Return connect.
xdotool mousemove --window "$window" 530 169 click 1
xdotool key ctrl+a BackSpace
xdotool type --delay 30 "$code"
xdotool key Return
xdotool type --delay 30 "$password"
xdotool key Return
wait_line "$work/host.out" '^HOST_SESSION' 30
sleep 0.5
import -window root "$shots/desktop-connected.png"

# The main window's "Cửa sổ" menu lists the viewer window by its title, last; choosing it brings
# the viewer window forward.
grouped=$(printf '%s' "$code" | sed -E 's/(...)(...)(...)/\1 \2 \3/')
xdotool search --onlyvisible --name "$grouped" >/dev/null || fail "no viewer window titled with $grouped"
xdotool windowraise "$window"
xdotool windowfocus --sync "$window"
menu_before=$(shown_windows)
xdotool mousemove --window "$window" 160 10 click 1
for _ in $(seq 100); do
  [ "$(shown_windows)" -gt "$menu_before" ] && break
  sleep 0.1
done
sleep 0.3
import -window root "$shots/desktop-window-menu.png"
xdotool key Up Return
focused_viewer() { xdotool getwindowfocus getwindowname 2>/dev/null | grep -qF "$grouped"; }
for _ in $(seq 50); do focused_viewer && break; sleep 0.1; done
focused_viewer || fail "choosing the viewer window in the window menu leaves '$(xdotool getwindowfocus getwindowname)' focused"

# The host goes away: its viewer window closes by itself and the main window is in front again.
kill "$host"
wait "$host" || true
xdotool windowraise "$window"

# Other machines controlling this one, each a scripted viewer: the first pushes a small file whose
# name is markup (the received row), the second a large one over the relay (the red card with its
# transfer row), the third stays connected until the application quits.
remote() {  # remote <name> <extra arguments…>
  local name=$1
  shift
  "$program" --profile "$name" --headless --connect "$own_code" --password "$copied_password" "$@" \
    >"$work/$name.out" 2>"$work/$name.err" &
  pids+=($!)
}
mkdir -p "$work/send"
printf 'xin chào\n' >"$work/send/<b>x<i>&y.txt"
remote pusher --test-send-file "$work/send/<b>x<i>&y.txt"
wait_line "$work/pusher.out" '^FILE_END .*result=done' 60
wait_line "$work/pusher.out" '^CLOSED' 30
sleep 0.5
import -window root "$shots/desktop-received.png"

truncate -s 2G "$work/send/big.bin"
remote big --force-relay --test-send-file "$work/send/big.bin"
wait_line "$work/big.out" '^FILE .*phase=transferring' 60
sleep 1
import -window root "$shots/desktop-controlled-transfer.png"
# The tray slot (24 px, at the top right) shows the being-controlled badge: most of it is red, not
# a strip.
red=$(count_pixels "$shots/desktop-controlled-transfer.png" 24x24+1256+0 danger)
[ "$red" -ge 288 ] || fail "the tray slot holds $red of 576 pixels of the badge's red"

# The tray menu while controlled, opened with a left click on the tray item.
open_tray_menu
import -window root "$shots/desktop-tray-controlled.png"
# Its disabled first item keeps the red of its symbol.
[ -n "$menu_window" ] || fail "no tray menu window"
import -window "$menu_window" "$work/tray-menu.png"
red=$(count_pixels "$work/tray-menu.png" 100%x100%+0+0 reddish)
[ "$red" -ge 10 ] || fail "the tray menu shows $red red pixels"
close_tray_menu

# "Ngắt kết nối" on the red card ends the session; the viewer learns why.
xdotool mousemove --window "$window" 203 241 click 1
wait_line "$work/big.out" '^CLOSED .*Người ngồi tại máy đã ngắt' 20

# A window-manager close of the main window only hides it: the application keeps running and
# this machine stays reachable.
for _ in $(seq 5); do
  "$wm_close" "$window"
  for _ in $(seq 20); do xdotool search --onlyvisible --name '^Pelix Remote$' >/dev/null || break 2; sleep 0.1; done
done
xdotool search --onlyvisible --name '^Pelix Remote$' >/dev/null && fail "the main window stays shown after a close"
kill -0 "$app" || fail "closing the main window ended the application"

remote stayer --seconds 120
wait_line "$work/stayer.out" '^CONNECTED' 60

# The tray menu's last item quits, with the peer told.
open_tray_menu
import -window root "$shots/desktop-tray-menu.png"
xdotool key Up Return
wait_line "$work/stayer.out" '^CLOSED .*thoát Pelix Remote' 10
for _ in $(seq 50); do kill -0 "$app" 2>/dev/null || break; sleep 0.1; done
kill -0 "$app" 2>/dev/null && fail "the application did not quit"
echo PASS

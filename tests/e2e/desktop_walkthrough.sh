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
source "$here/script_waits.sh"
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
# Opens the tray menu with a left click on the tray item and waits for it to show; its window is
# then $menu_window.
shown_windows() { xdotool search --onlyvisible --classname pelix-remote 2>/dev/null | wc -l; }
open_tray_menu() {
  local before
  before=$(xdotool search --onlyvisible --classname pelix-remote 2>/dev/null | sort)
  menu_before=$(shown_windows)
  xdotool mousemove 1268 12 click 1
  wait_for '[ "$(shown_windows)" -gt "$menu_before" ]' 10 || fail "the tray menu did not open"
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
  wait_for '[ "$(shown_windows)" -le "$menu_before" ]' 10 || fail "the tray menu did not close"
}
# Waits up to 10 s for the clipboard to hold text matching $1; prints it.
clipboard_text=
clipboard_matches() {
  clipboard_text=$(xclip -o -selection clipboard 2>/dev/null || true)
  [[ "$clipboard_text" =~ $1 ]]
}
wait_clipboard() {
  local clipboard_pattern=$1
  wait_for 'clipboard_matches "$clipboard_pattern"' 10 || fail "the clipboard reads '$clipboard_text', not /$1/"
  printf '%s' "$clipboard_text"
}
# Waits up to $3 seconds (default 30) for a line matching $2 in file $1.
wait_line() {
  local line_file=$1 line_pattern=$2
  wait_for 'grep -qE "$line_pattern" "$line_file" 2>/dev/null' "${3:-30}" ||
    fail "no line /$2/ in $(basename "$1")"
}

# A private X server on a free display, with a tray host. -noreset: a server resets when its last
# client leaves, and a connection made meanwhile fails.
exec {fd}<> <(:)
Xvfb -displayfd $fd -screen 0 1280x800x24 -nolisten tcp -noreset >"$work/xvfb.err" 2>&1 &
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
watch_program $host "the window-less host"
wait_line "$work/host.out" '^ID='
code=$(sed -nE 's/^ID=([0-9]+).*/\1/p' "$work/host.out")
password=$(sed -nE 's/.*PASSWORD=([^ ]+).*/\1/p' "$work/host.out")

# The windowed application.
"$program" --profile viewer >"$work/app.out" 2>"$work/app.err" &
app=$!
pids+=($app)
watch_program $app "the application"
window=
find_window() { window=$(xdotool search --onlyvisible --name '^Pelix Remote$' 2>/dev/null | head -1); [ -n "$window" ]; }
wait_for find_window 30 || fail "no main window"
# Centred on the screen, once its content has taken its full height.
centred() {
  eval "$(xdotool getwindowgeometry --shell "$window")"
  [ $((X * 2 + WIDTH - 1280)) -le 2 ] && [ $((1280 - X * 2 - WIDTH)) -le 2 ] &&
    [ $((Y * 2 + HEIGHT - 800)) -le 2 ] && [ $((800 - Y * 2 - HEIGHT)) -le 2 ]
}
wait_for centred 5 || fail "main window at $X,$Y (${WIDTH}x$HEIGHT), not centred"
# Without a window manager there is no activation, only the focus.
focused() { [ "$(xdotool getwindowfocus 2>/dev/null)" = "$1" ]; }
xdotool windowfocus "$window"
wait_for 'focused "$window"' 10 || fail "the main window does not take the focus"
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
wait_for '[ -f "$entry" ]' 5 || fail "no autostart entry"
xdotool mousemove --window "$window" 337 534 click 1
wait_for '[ ! -f "$entry" ] || grep -q "^Hidden=true" "$entry"' 5 || fail "autostart entry stays"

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
xdotool windowfocus "$window"
wait_for 'focused "$window"' 10 || fail "the main window does not take the focus back"
menu_before=$(shown_windows)
xdotool mousemove --window "$window" 160 10 click 1
wait_for '[ "$(shown_windows)" -gt "$menu_before" ]' 10 || fail "the window menu did not open"
sleep 0.3
import -window root "$shots/desktop-window-menu.png"
xdotool key Up Return
focused_viewer() { xdotool getwindowfocus getwindowname 2>/dev/null | grep -qF "$grouped"; }
wait_for focused_viewer 5 || fail "choosing the viewer window in the window menu leaves '$(xdotool getwindowfocus getwindowname)' focused"

# The host goes away: its viewer window closes by itself and the main window is in front again.
unwatch_program "$host"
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
main_shown() { xdotool search --onlyvisible --name '^Pelix Remote$' >/dev/null; }
"$wm_close" "$window"
wait_for '! main_shown' 10 || fail "the main window stays shown after a close"
kill -0 "$app" || fail "closing the main window ended the application"

remote stayer --seconds 120
wait_line "$work/stayer.out" '^CONNECTED' 60

# The tray menu's last item quits, with the peer told.
open_tray_menu
import -window root "$shots/desktop-tray-menu.png"
unwatch_program "$app"
xdotool key Up Return
wait_line "$work/stayer.out" '^CLOSED .*thoát Pelix Remote' 10
wait_for '! kill -0 "$app" 2>/dev/null' 5 || fail "the application did not quit"
echo PASS

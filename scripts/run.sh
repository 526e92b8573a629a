#!/usr/bin/env bash
# The main job on a machine: install what the project needs, build it, start a local rendezvous
# service when none answers on the default port (stopped again with the program), and start the
# application on the user's own profile, so that every run is the same machine with the same code
# and password: the main window where there is a display (a second start brings the running one
# forward and ends), otherwise the window-less host, which prints this machine's code and
# password. Arguments go to the program (--profile NAME runs another profile). SIGTERM, SIGINT and
# SIGHUP are passed on to the program as SIGTERM, and the script ends when the program has.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
bash scripts/build.sh

port=44165
service=""
program=""
stopping=""
stop_service() {
  [ -n "$service" ] || return 0
  kill "$service" 2>/dev/null || true
  wait "$service" 2>/dev/null || true
}
trap stop_service EXIT
# From here on a stop request is remembered and passed on to the program as SIGTERM once it runs (a
# program started in the background by a script ignores SIGINT).
trap 'stopping=1; [ -z "$program" ] || kill -TERM "$program" 2>/dev/null || true' TERM INT HUP

if ! (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then
  # Its own session: Ctrl+C goes to the program, which still needs the service to say goodbye.
  setsid build/server/pelix-rendezvous --port "$port" &
  service=$!
  for _ in $(seq 50); do
    (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && break
    sleep 0.1
  done
fi
[ -z "$stopping" ] || exit 143

# The program runs in the background so that this shell can pass signals on while it waits.
if [ -n "${DISPLAY:-}" ]; then
  build/pelix-remote "$@" &
else
  build/pelix-remote --cli --print-credentials "$@" &
fi
program=$!
[ -z "$stopping" ] || kill -TERM "$program" 2>/dev/null || true
status=0
while :; do
  wait "$program" && status=0 || status=$?
  # A signal that reached this shell ends the wait early; the program is then still on its way out.
  kill -0 "$program" 2>/dev/null || break
done
exit "$status"

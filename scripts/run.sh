#!/usr/bin/env bash
# The main job on a fresh machine: install what the project needs, build it, start a local
# rendezvous service when none answers on the default port (stopped again with the program), and
# start the application on a fresh profile: the main window where there is a display, otherwise the
# window-less host, which prints this machine's code and password.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
bash scripts/build.sh

port=44165
service=""
if ! (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then
  # Its own session: Ctrl+C goes to the program, which still needs the service to say goodbye.
  setsid build/server/pelix-rendezvous --port "$port" &
  service=$!
  trap '[ -n "$service" ] && kill "$service" 2>/dev/null; wait 2>/dev/null || true' EXIT
  for _ in $(seq 50); do
    (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && break
    sleep 0.1
  done
fi

profile="run-$(date +%s)-$$"
if [ -n "${DISPLAY:-}" ]; then
  build/pelix-remote --profile "$profile" "$@" && status=0 || status=$?
else
  build/pelix-remote --cli --print-credentials --profile "$profile" "$@" && status=0 || status=$?
fi
exit "$status"

#!/usr/bin/env bash
# Runs a command on a private Xvfb display of its own, so that tests with windows never see
# each other's windows; the server ends with the command.
set -uo pipefail
dispfile="$(mktemp)"
Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp 3>"$dispfile" </dev/null >/dev/null 2>&1 &
xvfb_pid=$!
for _ in $(seq 1 600); do [ -s "$dispfile" ] && break; sleep 0.05; done
if [ ! -s "$dispfile" ]; then echo "with-display: Xvfb did not start" >&2; kill $xvfb_pid 2>/dev/null; rm -f "$dispfile"; exit 1; fi
export DISPLAY=":$(head -n1 "$dispfile")"
rm -f "$dispfile"
"$@"
status=$?
kill $xvfb_pid 2>/dev/null
wait $xvfb_pid 2>/dev/null
exit $status

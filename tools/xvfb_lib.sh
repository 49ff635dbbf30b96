# Sourced by the scripts that need a private X display.
# xvfb_start : starts Xvfb on a free display (1280x1024x24, no TCP), exports DISPLAY and sets
# XVFB_PID; returns 1 (and leaves no server) when the display did not come up within 30 s.
# xvfb_stop  : ends that server.
xvfb_start() {
  local dispfile _
  dispfile="$(mktemp)" || return 1
  Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp 3>"$dispfile" </dev/null >/dev/null 2>&1 &
  XVFB_PID=$!
  for _ in $(seq 1 600); do [ -s "$dispfile" ] && break; sleep 0.05; done
  if [ ! -s "$dispfile" ]; then
    kill "$XVFB_PID" 2>/dev/null
    XVFB_PID=
    rm -f "$dispfile"
    return 1
  fi
  export DISPLAY=":$(head -n1 "$dispfile")"
  rm -f "$dispfile"
}

xvfb_stop() {
  if [ -n "${XVFB_PID:-}" ]; then
    kill "$XVFB_PID" 2>/dev/null
    wait "$XVFB_PID" 2>/dev/null
  fi
  XVFB_PID=
  return 0
}

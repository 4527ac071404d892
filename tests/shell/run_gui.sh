#!/bin/sh
# Runs a GUI test binary on a private X server and a private session bus, with private user
# folders. Usage: run_gui.sh <test binary> [args...]
set -eu
work=$(mktemp -d /tmp/shell-gui.XXXXXX)
chmod 700 "$work"
# Xvfb picks a free display itself and tells which (no race between parallel tests).
Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp 3>"$work/display" >"$work/xvfb.log" 2>&1 &
xvfb=$!
trap 'kill $xvfb 2>/dev/null; wait $xvfb 2>/dev/null; rm -rf "$work"' EXIT INT TERM
display=""
for _ in $(seq 1 600); do  # up to a minute on a loaded machine
  display=$(cat "$work/display" 2>/dev/null || true)
  [ -n "$display" ] && break
  sleep 0.1
done
[ -n "$display" ] || { echo "Xvfb did not start" >&2; cat "$work/xvfb.log" >&2; exit 1; }
mkdir -p "$work/home" "$work/runtime" && chmod 700 "$work/runtime"
env DISPLAY=":$display" HOME="$work/home" XDG_RUNTIME_DIR="$work/runtime" \
    XDG_DATA_HOME="$work/home/data" XDG_CACHE_HOME="$work/home/cache" \
    XDG_CONFIG_HOME="$work/home/config" XDG_STATE_HOME="$work/home/state" \
    LANG=ko_KR.UTF-8 LANGUAGE= LC_ALL= LC_MESSAGES= NO_AT_BRIDGE=1 \
    dbus-run-session -- "$@"

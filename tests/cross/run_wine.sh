#!/usr/bin/env bash
# Runs a Windows test program under wine, headless, in the project's wine
# prefix ($WINEPREFIX, made by scripts/setup-cross).
#   run_wine.sh --start          start a persistent wineserver and boot the prefix
#   run_wine.sh <program> [args] run it; its exit status is the result
# wineserver and wineboot start with their output detached: anything they
# inherit (ctest's pipe) would be held open long after the test ends.
set -uo pipefail
: "${WINEPREFIX:?WINEPREFIX must name the wine prefix}"
export WINEPREFIX WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
unset DISPLAY WAYLAND_DISPLAY

server() {
  mkdir -p "$WINEPREFIX"
  # refuses quietly when one is already running for this prefix
  setsid wineserver -p60 </dev/null >/dev/null 2>&1 || true
}

if [ "${1:-}" = "--start" ]; then
  server
  setsid wineboot </dev/null >/dev/null 2>&1
  exit $?
fi
server
exec wine "$@"

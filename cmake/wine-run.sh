#!/bin/sh
# Runs a Windows program of the cross build under Wine, in a prefix kept inside the build tree.
#   wine-run.sh ROOT start          starts the Wine server (and makes the prefix when new)
#   wine-run.sh ROOT stop           stops the Wine server
#   wine-run.sh ROOT PROGRAM ARGS   runs PROGRAM; its exit status passes through
set -eu
mkdir -p "$1/prefix" "$1/home" "$1/tmp"
root=$(cd "$1" && pwd)  # Wine takes only an absolute prefix
shift
WINEPREFIX="$root/prefix"
HOME="$root/home"
TMPDIR="$root/tmp"
WINEDEBUG=-all
WINEDLLOVERRIDES="mscoree,mshtml="
DISPLAY=
export WINEPREFIX HOME TMPDIR WINEDEBUG WINEDLLOVERRIDES DISPLAY
case "${1:-}" in
  start)
    # The server's output is detached, or ctest would wait on its open stderr.
    wineserver -p </dev/null >/dev/null 2>&1
    wine wineboot </dev/null >/dev/null 2>&1
    ;;
  stop)
    wineserver -k </dev/null >/dev/null 2>&1 || true
    ;;
  *)
    exec wine "$@"
    ;;
esac

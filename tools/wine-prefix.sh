#!/bin/sh
# Makes a fresh Wine prefix at PREFIX whose services can start a kernel
# driver, and leaves its wineserver running (end it with
# `WINEPREFIX=PREFIX /usr/lib/wine/wineserver -k`).
#
#   tools/wine-prefix.sh PREFIX
#
# The wineserver that set the prefix up (wineboot -i) is ended and a new one
# starts the services afresh: under the first, a kernel driver's service
# never starts (its start times out). The services start here, before any
# test program, so that they don't inherit a test's standard error.
set -eu
[ $# -eq 1 ] || { echo "usage: $0 PREFIX" >&2; exit 2; }
wine=/usr/lib/wine/wine64
wineserver=/usr/lib/wine/wineserver
export WINEPREFIX="$1" WINEDEBUG=-all
rm -rf "$WINEPREFIX"
mkdir -p "$WINEPREFIX"
"$wineserver" -p
"$wine" wineboot -i
"$wineserver" -k
"$wineserver" -w
"$wineserver" -p
"$wine" wineboot

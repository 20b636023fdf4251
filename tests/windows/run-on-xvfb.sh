#!/bin/sh
# Runs a Windows program under Wine on a private Xvfb display (Wine draws its
# windows to X), in a Wine prefix of its own made afresh, so that no desktop
# of another Wine process (made without a display) is shared. Xvfb is ended
# by its PID, the prefix's wineserver by -k, and the prefix removed, also when
# the run is interrupted.
#   run-on-xvfb.sh PREFIX WINE WINESERVER PROGRAM [ARGS...]
# The program sees the screen's width in CORVANE_SCREEN_WIDTH.
set -u
prefix=$1
wine=$2
wineserver=$3
shift 3
width=1000
height=740
tmp=$(mktemp -d)
xvfb_pid=
cleanup() {
  WINEPREFIX=$prefix "$wineserver" -k 2>/dev/null
  WINEPREFIX=$prefix "$wineserver" -w 2>/dev/null
  if [ -n "$xvfb_pid" ]; then
    kill "$xvfb_pid" 2>/dev/null
    wait "$xvfb_pid" 2>/dev/null
  fi
  rm -rf "$tmp" "$prefix"
}
trap cleanup EXIT
trap 'exit 129' HUP INT TERM

export WINEPREFIX="$prefix" WINEDEBUG=-all
unset DISPLAY WAYLAND_DISPLAY
rm -rf "$prefix"
mkdir -p "$prefix"
# The prefix is set up without a display (no install prompts), and Wine is
# told to draw the windows' frames itself (no window manager runs on the
# display) and to show the dialogs' Traditional Chinese face with the Ming
# face installed here (as a Windows PC of that language has the face). Then
# its processes end, so the program's desktop is made anew on the display.
if ! "$wine" wineboot -i >"$tmp/wineboot.log" 2>&1; then
  cat "$tmp/wineboot.log" >&2
  exit 1
fi
"$wine" reg add 'HKCU\Software\Wine\X11 Driver' /v Decorated /d N /f >/dev/null 2>&1
LC_ALL=C.UTF-8 "$wine" reg add 'HKCU\Software\Wine\Fonts\Replacements' /v '新細明體' /d 'AR PL UMing TW' /f \
  >/dev/null 2>&1
"$wineserver" -k 2>/dev/null
"$wineserver" -w

Xvfb -displayfd 3 -screen 0 "${width}x${height}x24" -nolisten tcp -noreset 3>"$tmp/display" 2>"$tmp/xvfb.log" &
xvfb_pid=$!
tries=0
while [ ! -s "$tmp/display" ]; do
  tries=$((tries + 1))
  if [ "$tries" -gt 100 ] || ! kill -0 "$xvfb_pid" 2>/dev/null; then
    echo "run-on-xvfb.sh: Xvfb did not start" >&2
    cat "$tmp/xvfb.log" >&2
    exit 1
  fi
  sleep 0.1
done
display=$(head -n 1 "$tmp/display")

DISPLAY=":$display" CORVANE_SCREEN_WIDTH=$width "$wine" "$@"

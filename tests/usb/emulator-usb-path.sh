#!/usr/bin/env bash
# The whole path through board-emulator-usb: it runs this script's second
# half with the emulated board as a USB device under umockdev, where the
# headless server programs and serves it over libusb and the example
# simulation passes; with a board that dies mid-run, the run fails and
# nothing hangs.
#   emulator-usb-path.sh BIN_DIR          (as the test)
#   emulator-usb-path.sh --inside BIN_DIR WORK EXPECT   (under board-emulator-usb)
set -euo pipefail
if [ "${1:-}" = --inside ]; then
  bin=$2 work=$3 expect=$4
  rm -f "$work/port"
  (cd "$bin" && exec ./Corvane_Server --headless --board 0 --design "$work/design.bit" --port 0 \
      --port-file "$work/port") >"$work/server.out" 2>&1 &
  server=$!
  for _ in $(seq 300); do [ -s "$work/port" ] && break; sleep 0.1; done
  [ -s "$work/port" ] || { kill "$server"; cat "$work/server.out" >&2; exit 1; }
  status=0
  timeout 120 "$bin/fpga_platform" 127.0.0.1 "$(cat "$work/port")" >"$work/sim.out" 2>&1 || status=$?
  timeout 30 tail --pid="$server" -f /dev/null || kill "$server"
  wait "$server" || true
  if [ "$expect" = pass ]; then
    [ "$status" -eq 0 ] && grep -q PASS "$work/sim.out" || { cat "$work/sim.out" "$work/server.out" >&2; exit 1; }
    grep -q "usb\|FPGA initialization is done" "$work/server.out"
  else
    [ "$status" -ne 0 ] || { echo "the simulation passed on a board that died" >&2; exit 1; }
  fi
  exit 0
fi
bin=$1
work=$(mktemp -d /tmp/tavro-emuusb-XXXXXX)
trap 'rm -rf "$work"' EXIT
"$bin/make-bitfile" -o "$work/design.bit" >/dev/null
here=$(cd "$(dirname "$0")" && pwd)
timeout 200 "$bin/board-emulator-usb" -- "$here/emulator-usb-path.sh" --inside "$bin" "$work" pass
echo "through board-emulator-usb: PASS"
timeout 200 "$bin/board-emulator-usb" --die-after=60 -- "$here/emulator-usb-path.sh" --inside "$bin" "$work" fail
echo "a board that dies mid-run: the run failed, nothing hung"

#!/usr/bin/env bash
# The kit's main job: a SystemC simulation talks to an emulated FPGA board
# through Corvane_Server and the board library, end to end.
#   1. builds build/release,
#   2. attaches an emulated board in a private device folder,
#   3. generates a ".bit" design,
#   4. starts Corvane_Server headless on a port the system picks (it programs
#      the board's FPGA with the design and opens the board),
#   5. runs the example platform against it (LT and AT initiators fill the
#      FPGA's whole address space, read it back and compare), which prints
#      its summary and PASS or FAIL,
#   6. stops everything: the server ends its run when the simulation
#      disconnects; the emulator is ended by PID.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
"$root/tools/install-deps.sh"

build=build/release
if [ ! -f "$build/CMakeCache.txt" ]; then
  cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release
fi
cmake --build "$build" -j "$(nproc)" --target Corvane_Server board-emulator make-bitfile fpga_platform
bin="$root/$build/bin"

work=$(mktemp -d)
emulator_pid=""
server_pid=""
stop_pid() { # pid: SIGTERM, then SIGKILL if it has not ended within 10 s
  local pid=$1
  [ -n "$pid" ] || return 0
  kill -TERM "$pid" 2>/dev/null || return 0
  for _ in $(seq 100); do
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  kill -KILL "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
}
cleanup() {
  stop_pid "$server_pid"
  stop_pid "$emulator_pid"
  rm -rf "$work"
}
trap cleanup EXIT

export TAVRO_DEVICE_DIR="$work/devices"
mkdir -p "$TAVRO_DEVICE_DIR"

"$bin/board-emulator" --slot=0 >"$work/emulator.log" 2>&1 &
emulator_pid=$!
for _ in $(seq 100); do
  grep -q ' present at ' "$work/emulator.log" 2>/dev/null && break
  kill -0 "$emulator_pid" 2>/dev/null || { cat "$work/emulator.log" >&2; exit 1; }
  sleep 0.1
done
grep -q ' present at ' "$work/emulator.log" || { echo "run-demo: the emulated board did not attach" >&2; exit 1; }
echo "Emulated board attached (device folder $TAVRO_DEVICE_DIR)"

"$bin/make-bitfile" -o "$work/design.bit"
echo "Design generated: $work/design.bit"

# The server finds SDK_DLLs/QDNBOARD8.dll below its working directory.
(cd "$bin" && exec ./Corvane_Server --headless --board 0 --design "$work/design.bit" \
   --port 0 --port-file "$work/port") >"$work/server.log" 2>&1 &
server_pid=$!
for _ in $(seq 200); do
  [ -s "$work/port" ] && break
  kill -0 "$server_pid" 2>/dev/null || { cat "$work/server.log" >&2; exit 1; }
  sleep 0.1
done
[ -s "$work/port" ] || { echo "run-demo: Corvane_Server did not start" >&2; cat "$work/server.log" >&2; exit 1; }
port=$(cat "$work/port")
echo "Corvane_Server serving on port $port"
echo

status=0
start_ns=$(date +%s%N)
"$bin/fpga_platform" 127.0.0.1 "$port" 10 || status=$?
end_ns=$(date +%s%N)
echo "fpga_platform process: $(( (end_ns - start_ns) / 1000000 )) ms (connection and teardown included)"

# The simulation has disconnected: the server ends its run by itself.
for _ in $(seq 100); do
  kill -0 "$server_pid" 2>/dev/null || break
  sleep 0.1
done
stop_pid "$server_pid"
server_pid=""
echo
echo "Corvane_Server messages (first and last lines):"
sed -n '1,4p' "$work/server.log"
echo "  ..."
tail -n 4 "$work/server.log"
exit $status

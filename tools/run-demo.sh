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
#      disconnects; the emulator is ended by PID;
#   7. does it all again with the FPGA programmed with the example Verilog
#      design (examples/rtl_memory, verilated), and prints both summaries.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
"$root/tools/install-deps.sh"

build=build/release
if [ ! -f "$build/CMakeCache.txt" ]; then
  cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release
fi
cmake --build "$build" -j "$(nproc)" --target Corvane_Server board-emulator make-bitfile fpga_platform \
  rtl_design_rtl_memory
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
designs="$root/$build/designs"
status=0

# run_example LABEL BITFILE: one emulated board, one server run, the example simulation.
run_example() {
  local label=$1 bitfile=$2 log="$work/$1"
  mkdir -p "$log"
  "$bin/board-emulator" --slot=0 --design-dir="$designs" --trace="$log/trace" >"$log/emulator.log" 2>&1 &
  emulator_pid=$!
  for _ in $(seq 100); do
    grep -q ' present at ' "$log/emulator.log" 2>/dev/null && break
    kill -0 "$emulator_pid" 2>/dev/null || { cat "$log/emulator.log" >&2; return 1; }
    sleep 0.1
  done
  grep -q ' present at ' "$log/emulator.log" || { echo "run-demo: the emulated board did not attach" >&2; return 1; }
  echo "== $label: emulated board attached (device folder $TAVRO_DEVICE_DIR), design $bitfile"

  # The server finds SDK_DLLs/QDNBOARD8.dll below its working directory.
  (cd "$bin" && exec ./Corvane_Server --headless --board 0 --design "$bitfile" \
     --port 0 --port-file "$log/port") >"$log/server.log" 2>&1 &
  server_pid=$!
  for _ in $(seq 200); do
    [ -s "$log/port" ] && break
    kill -0 "$server_pid" 2>/dev/null || { cat "$log/server.log" >&2; return 1; }
    sleep 0.1
  done
  [ -s "$log/port" ] || { echo "run-demo: Corvane_Server did not start" >&2; cat "$log/server.log" >&2; return 1; }
  local port
  port=$(cat "$log/port")
  echo "Corvane_Server serving on port $port; $(grep -m1 'FPGA runs' "$log/trace" | sed 's/^\[board0\] //')"
  echo

  local start_ns end_ns rc=0
  start_ns=$(date +%s%N)
  "$bin/fpga_platform" 127.0.0.1 "$port" 10 >"$log/sim.log" 2>&1 || rc=$?
  end_ns=$(date +%s%N)
  cat "$log/sim.log"
  echo "fpga_platform process: $(( (end_ns - start_ns) / 1000000 )) ms (connection and teardown included)"
  [ "$rc" -eq 0 ] || status=$rc

  # The simulation has disconnected: the server ends its run by itself.
  for _ in $(seq 100); do
    kill -0 "$server_pid" 2>/dev/null || break
    sleep 0.1
  done
  stop_pid "$server_pid"
  server_pid=""
  stop_pid "$emulator_pid"
  emulator_pid=""
  echo
  echo "Corvane_Server messages (first and last lines):"
  sed -n '1,4p' "$log/server.log"
  echo "  ..."
  tail -n 4 "$log/server.log"
  echo
}

"$bin/make-bitfile" -o "$work/design.bit"
echo "Design generated: $work/design.bit"
run_example built-in "$work/design.bit" || status=1
run_example rtl "$designs/rtl_memory.bit" || status=1

echo "Summaries:"
for label in built-in rtl; do
  printf '  %-9s %s | %s | %s\n' "$label" \
    "$(grep -m1 'transactions,' "$work/$label/sim.log" 2>/dev/null)" \
    "$(grep -m1 'simulated time' "$work/$label/sim.log" 2>/dev/null)" \
    "$(tail -n1 "$work/$label/sim.log" 2>/dev/null)"
done
exit $status

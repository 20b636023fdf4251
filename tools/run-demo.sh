#!/usr/bin/env bash
# The kit's main job for now: the example platform against the stand-in ESL
# server. Builds build/release when needed, starts the server on a port the
# system picks, runs the example against it and stops the server again.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
"$root/tools/install-deps.sh"

build=build/release
if [ ! -f "$build/CMakeCache.txt" ]; then
  cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release
fi
cmake --build "$build" -j "$(nproc)" --target fpga_platform esl-responder

work=$(mktemp -d)
responder_pid=""
cleanup() {
  if [ -n "$responder_pid" ]; then
    kill "$responder_pid" 2>/dev/null || true
    wait "$responder_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

# Latencies of 3, 4 and 5 board cycles on every reply.
"$build/bin/esl-responder" --port 0 --port-file "$work/port" --latency 3,4,5 >"$work/responder.log" 2>&1 &
responder_pid=$!
for _ in $(seq 100); do
  [ -s "$work/port" ] && break
  kill -0 "$responder_pid" 2>/dev/null || { cat "$work/responder.log" >&2; exit 1; }
  sleep 0.1
done
[ -s "$work/port" ] || { echo "run-demo: the ESL server did not start" >&2; exit 1; }
port=$(cat "$work/port")
echo "ESL server (stand-in) on 127.0.0.1:$port"

status=0
"$build/bin/fpga_platform" 127.0.0.1 "$port" 10 || status=$?
exit $status

#!/usr/bin/env bash
# A model-only configure needs SystemC and CMake and nothing else: the whole
# tree with BUILD_TESTING=OFF and GoogleTest, Google Benchmark and wxWidgets
# made unfindable; then the model library installed alone, and a user's
# platform built against it through find_package and through pkg-config and
# run against the stand-in server.
#   model_only.sh SOURCE_DIR ESL_RESPONDER
set -euo pipefail
src=$1 responder=$2
work=$(mktemp -d /tmp/tavro-model-only-XXXXXX)
responder_pid=""
cleanup() {
  if [ -n "$responder_pid" ]; then kill "$responder_pid" 2>/dev/null || true; wait "$responder_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

cmake -S "$src" -B "$work/build" -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF \
  -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON -DCMAKE_DISABLE_FIND_PACKAGE_benchmark=ON \
  -DCMAKE_DISABLE_FIND_PACKAGE_wxWidgets=ON -DTAVRO_WITH_GUI=AUTO >"$work/configure.log"
if grep -qE '^(GTest|benchmark|wxWidgets)_DIR:.*[^-]NOTFOUND|^GTest_DIR:PATH=/' "$work/build/CMakeCache.txt"; then
  echo "model-only configure looked for a test dependency" >&2; exit 1
fi
grep -q 'Corvane_Server is built without its window' "$work/configure.log" || { cat "$work/configure.log"; exit 1; }
cmake --build "$work/build" --target tavro_model -j4 >/dev/null
cmake --install "$work/build" --component model --prefix "$work/prefix" >/dev/null
test -f "$work/prefix/include/tavro/TAVRO_target.h"

"$responder" --port 0 --port-file "$work/port" >/dev/null &
responder_pid=$!
for _ in $(seq 100); do [ -s "$work/port" ] && break; sleep 0.1; done
port=$(cat "$work/port")

# find_package
cmake -S "$src/examples/own_platform" -B "$work/own" -DCMAKE_PREFIX_PATH="$work/prefix" >/dev/null
cmake --build "$work/own" >/dev/null
"$work/own/my_platform" 127.0.0.1 "$port" | grep -q '^PASS'
echo "find_package: PASS"

# pkg-config
flags=$(PKG_CONFIG_PATH="$work/prefix/lib/pkgconfig" pkg-config --cflags --libs tavro-model)
# shellcheck disable=SC2086
g++ -std=c++17 "$src/examples/own_platform/my_platform.cpp" $flags -o "$work/my_platform_pc"
"$work/my_platform_pc" 127.0.0.1 "$port" | grep -q '^PASS'
echo "pkg-config: PASS"

# Found, flat path, no leaked variables; and SystemC missing: not found, with the reason.
cmake -S "$src/tests/package/consumer" -B "$work/consumer" -DCMAKE_PREFIX_PATH="$work/prefix" -DEXPECT_FOUND=ON >/dev/null
cmake --build "$work/consumer" >/dev/null
PKG_CONFIG_LIBDIR=/nonexistent cmake -S "$src/tests/package/consumer" -B "$work/consumer-nosc" \
  -DCMAKE_PREFIX_PATH="$work/prefix" -DEXPECT_FOUND=OFF -DCMAKE_DISABLE_FIND_PACKAGE_SystemCLanguage=ON \
  | grep 'not found, as expected'
echo "model-only package: PASS"

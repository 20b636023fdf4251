#!/usr/bin/env bash
# Builds the kit in every configuration CI checks and runs all tests:
#   build/asan  Debug, AddressSanitizer + UndefinedBehaviorSanitizer, every test
#   build/tsan  ThreadSanitizer, everything without SystemC or the window
#   build/fuzz  clang + libFuzzer, each fuzz target for a bounded number of runs
#   build/release  the optimised build the main job runs, warnings as errors, every test
#   build/windows  the Windows side cross-built with MinGW-w64, its tests under
#                  Wine in a fresh prefix of its own (build/windows/wine-prefix)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
"$root/tools/install-deps.sh" --windows

jobs=$(nproc)
passed=0
failed=0
skipped=0

run_ctest() { # dir, extra ctest args...
  local dir=$1; shift
  local log
  log=$(mktemp)
  set +e
  ctest --test-dir "$dir" --output-on-failure -j "$jobs" "$@" 2>&1 | tee "$log"
  set -e
  local line
  line=$(grep -E 'tests passed, [0-9]+ tests failed out of [0-9]+' "$log" | tail -n 1 || true)
  if [ -n "$line" ]; then
    local total fail
    fail=$(sed -E 's/.*tests passed, ([0-9]+) tests failed out of ([0-9]+).*/\1/' <<<"$line")
    total=$(sed -E 's/.*tests failed out of ([0-9]+).*/\1/' <<<"$line")
    # CTest counts a skipped test (SKIP_RETURN_CODE, e.g. no umockdev or no
    # Windows build) among the passed ones; count it as what it is.
    local skip
    skip=$(grep -cE '^[[:space:]]+[0-9]+ - .* \(Skipped\)$' "$log" || true)
    passed=$((passed + total - fail - skip))
    failed=$((failed + fail))
    skipped=$((skipped + skip))
  elif ! grep -q 'No tests were found' "$log"; then
    failed=$((failed + 1))
  fi
  rm -f "$log"
}

configure_build() { # dir, cmake args...
  local dir=$1; shift
  cmake -S "$root" -B "$dir" -DTAVRO_WERROR=ON "$@" >/dev/null
  cmake --build "$dir" -j "$jobs"
}

configure_build build/release -DCMAKE_BUILD_TYPE=Release
# The Linux builds' tests labelled windows run Windows programs under Wine:
# they run once, after the Windows build (below), not here, where they
# would only be skipped.
run_ctest build/release -LE windows

configure_build build/asan -DCMAKE_BUILD_TYPE=Debug -DTAVRO_SANITIZE=address,undefined
ASAN_OPTIONS=detect_leaks=1:detect_stack_use_after_return=0 \
UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
LSAN_OPTIONS=suppressions=$root/tools/lsan.supp \
  run_ctest build/asan -LE windows

configure_build build/tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTAVRO_SANITIZE=thread \
  -DTAVRO_WITH_SYSTEMC=OFF -DTAVRO_WITH_GUI=OFF
TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 run_ctest build/tsan -LE 'gui|windows'

configure_build build/fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DTAVRO_FUZZ=ON -DTAVRO_WITH_SYSTEMC=OFF -DTAVRO_WITH_GUI=OFF -DTAVRO_WITH_RTL=OFF
run_ctest build/fuzz -L fuzz

# Wine: one prefix per run, made afresh inside the build folder, and its own
# wineserver, started before the tests and ended after them (also when the
# script stops early), so nothing is left running and no state carries over.
wine=/usr/lib/wine/wine64
wineserver=/usr/lib/wine/wineserver
wine_prefix="$root/build/windows/wine-prefix"
wine_started=0
stop_wine() {
  if [ "$wine_started" -eq 1 ]; then
    WINEPREFIX=$wine_prefix "$wineserver" -k 2>/dev/null || true
    WINEPREFIX=$wine_prefix "$wineserver" -w 2>/dev/null || true
    wine_started=0
  fi
}
trap stop_wine EXIT

windows_start=$SECONDS
configure_build build/windows -DCMAKE_BUILD_TYPE=Release -DCMAKE_TOOLCHAIN_FILE="$root/cmake/toolchain-mingw64.cmake"
wine_started=1
# The prefix's first start prints its set-up chatter; it goes to a log that
# is shown only if the set-up fails.
if ! "$root/tools/wine-prefix.sh" "$wine_prefix" >build/windows/wineboot.log 2>&1; then
  cat build/windows/wineboot.log
  failed=$((failed + 1))
else
  WINEPREFIX=$wine_prefix WINEDEBUG=-all run_ctest build/windows
  # The tests across the two systems (skipped in the release run above,
  # which names no Windows build): the whole path, the Linux build's
  # simulation against the Windows build's server under Wine (on the
  # scripted board stack, and on the real one through the bridge driver),
  # the Windows board library's exports against emulated boards through the
  # driver, and the fault matrix's board faults through the Windows server.
  # Each ends the wineserver itself; they take turns on the one prefix.
  TAVRO_WINDOWS_BUILD=$root/build/windows WINEPREFIX=$wine_prefix \
    run_ctest build/release -R '^windows_(whole_path_test|board_[a-z0-9_]+_test|fault_.+)$'
fi
stop_wine
rm -rf "$wine_prefix" # some 700 MB, made afresh by the next run anyway
echo "windows: cross build and tests under Wine took $((SECONDS - windows_start)) s"

echo
echo "total: $passed passed, $failed failed, $skipped skipped"
[ "$failed" -eq 0 ]

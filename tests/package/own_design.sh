#!/usr/bin/env bash
# A Verilog design of the user's own, outside the tree, built from the
# installed kit and run through the whole path, as the README says: every
# fenced block after a "<!-- own-design -->" line of the README, in order, in
# one shell, from a scratch folder that stands for the kit's folder (its
# build/release is BUILD_DIR, its examples/ the tree's) with a scratch HOME.
# Then what the blocks can't show: the installed package's files, the design
# compiled optimised without a build type, and a missing Verilator reported
# the CMake way.
#   own_design.sh SOURCE_DIR BUILD_DIR
set -euo pipefail
src=$(cd "$1" && pwd) build=$(cd "$2" && pwd)
work=$(mktemp -d /tmp/tavro-own-design-XXXXXX)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/kit/build" "$work/home"
ln -s "$build" "$work/kit/build/release"
ln -s "$src/examples" "$work/kit/examples"

script="$work/own-design.sh"
{
  echo 'set -eo pipefail'
  echo 'trap '"'"'for p in $(jobs -p); do kill "$p" 2>/dev/null || true; done'"'"' EXIT'
  echo "trap 'exit 1' TERM INT"
  awk '
    /^ *<!-- own-design -->$/ { armed = 1; next }
    armed && /^ *```/ && !inside { inside = 1; match($0, /^ */); indent = RLENGTH; next }
    inside && /^ *```/ { inside = 0; armed = 0; print ""; next }
    inside { print substr($0, indent + 1); next }
  ' "$src/README.md"
} >"$script"
blocks=$(grep -c '^ *<!-- own-design -->$' "$src/README.md")
[ "$blocks" -gt 0 ] || { echo "no own-design blocks in the README" >&2; exit 1; }
echo "running $blocks own-design blocks of the README in $work/kit"
# Compile commands, to see how the design was compiled (CMake takes the
# default from the environment).
(cd "$work/kit" && HOME="$work/home" CMAKE_EXPORT_COMPILE_COMMANDS=ON \
  timeout --kill-after=10 400 bash "$script") | tee "$work/run.log"
grep -q '^PASS' "$work/run.log" || { echo "the simulation did not pass" >&2; exit 1; }
grep -q 'FPGA runs compiled design my_design' "$work/kit/board.trace" \
  || { echo "the board did not run the user's design" >&2; exit 1; }

prefix="$work/home/tavro"
for f in lib/cmake/TavroRtl/TavroRtlConfig.cmake lib/cmake/TavroRtl/TavroRtlConfigVersion.cmake \
         lib/cmake/TavroRtl/TavroRtlTargets.cmake lib/cmake/TavroRtl/TavroRtl.cmake \
         share/tavro/rtl/tavro_esl_engine.sv share/tavro/rtl/tavro_wait_mem.sv \
         share/tavro/rtl/tavro_irq_reply.sv share/tavro/rtl/tavro_esl_memory.sv \
         share/tavro/rtl/tavro_design_glue.cpp share/tavro/rtl/README.md \
         include/tavro/emulator/tavro_design.h include/tavro/design_mark.h bin/make-bitfile; do
  [ -e "$prefix/$f" ] || { echo "missing in the installation: $f" >&2; exit 1; }
done
# The design came from the installation, not from the tree.
grep -q "^TavroRtl_DIR:PATH=$prefix/lib/cmake/TavroRtl\$" "$work/kit/build/own-rtl/CMakeCache.txt" \
  || { echo "the project did not find the installed package" >&2; exit 1; }
grep -q "\"file\": \"$prefix/share/tavro/rtl/tavro_design_glue.cpp\"" "$work/kit/build/own-rtl/compile_commands.json" \
  || { echo "the design did not compile the installed glue" >&2; exit 1; }
if grep -rq "$src/emulator\|$src/contracts" "$work/kit/build/own-rtl/compile_commands.json" \
     "$work/kit/build/own-rtl/CMakeFiles/rtl_design_my_design.dir"/*.dir/*__verFiles.dat; then
  echo "the design used a file of the tree" >&2; exit 1
fi

# No build type, yet every file of the design compiled optimised: the last
# -O on each command line is not -O0. (CMake writes one "command" line per
# file, the "file" line after it.)
awk '
  /"command":/ { level = ""; n = split($0, arg, " ");
                 for (i = 1; i <= n; i++) if (arg[i] ~ /^-O/) level = arg[i]; next }
  /"file":/    { files++; if (level == "" || level == "-O0") { print "compiled without optimisation: " $0; slow++ } }
  END          { if (!files) { print "no compile commands"; exit 1 }
                 if (slow) exit 1; print "optimised: all " files " files of the design" }
' "$work/kit/build/own-rtl/compile_commands.json"

# Verilator missing: not found, with the reason.
out=$(cmake -S "$src/tests/package/rtl_consumer" -B "$work/consumer-nov" -DCMAKE_PREFIX_PATH="$prefix" \
  -DCMAKE_DISABLE_FIND_PACKAGE_verilator=ON 2>&1) || { echo "$out" >&2; exit 1; }
grep 'not found, as expected' <<<"$out"
echo "own design: PASS"

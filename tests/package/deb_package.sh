#!/usr/bin/env bash
# The Debian package of the build, unpacked into a scratch root (no dpkg -i,
# no root needed), runs the README's walkthrough from there: the installed
# server finds its libraries beside itself from any working directory. With
# SOURCE_DIR (a build with the Verilog designs), the package also holds the
# TavroRtl package: the user's example design is built against the unpacked
# /usr, found where it lies.
#   deb_package.sh BUILD_DIR README.md [SOURCE_DIR]
set -euo pipefail
build=$1 readme=$2 src=${3:-}
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d /tmp/tavro-deb-XXXXXX)
trap 'rm -rf "$work"' EXIT
(cd "$work" && cpack -G DEB --config "$build/CPackConfig.cmake" -B "$work/pkg" >"$work/cpack.log") \
  || { cat "$work/cpack.log" >&2; exit 1; }
deb=$(ls "$work"/pkg/*.deb)
dpkg-deb --field "$deb" Package Version Depends Recommends
dpkg-deb -x "$deb" "$work/root"
for f in usr/bin/Corvane_Server usr/bin/board-emulator usr/bin/make-bitfile usr/bin/fpga_platform \
         usr/lib/tavro/Dravik.dll usr/lib/tavro/SDK_DLLs/QDNBOARD8.dll usr/include/tavro/TAVRO_target.h; do
  [ -e "$work/root/$f" ] || { echo "missing in the package: $f" >&2; exit 1; }
done
if [ -n "$src" ]; then
  for f in usr/lib/cmake/TavroRtl/TavroRtlConfig.cmake usr/lib/cmake/TavroRtl/TavroRtl.cmake \
           usr/share/tavro/rtl/tavro_esl_engine.sv usr/share/tavro/rtl/tavro_design_glue.cpp \
           usr/include/tavro/emulator/tavro_design.h usr/include/tavro/design_mark.h; do
    [ -e "$work/root/$f" ] || { echo "missing in the package: $f" >&2; exit 1; }
  done
  [ "$(dpkg-deb --field "$deb" Recommends)" = verilator ] || { echo "the package does not recommend verilator" >&2; exit 1; }
  cmake -S "$src/examples/own_rtl_design" -B "$work/own-rtl" -DCMAKE_PREFIX_PATH="$work/root/usr" >"$work/own-rtl.log" \
    && cmake --build "$work/own-rtl" >>"$work/own-rtl.log" || { cat "$work/own-rtl.log" >&2; exit 1; }
  grep -q "^TavroRtl_DIR:PATH=$work/root/usr/lib/cmake/TavroRtl\$" "$work/own-rtl/CMakeCache.txt" \
    || { echo "the example did not find the package's TavroRtl" >&2; exit 1; }
  test -f "$work/own-rtl/designs/my_design.so" && test -f "$work/own-rtl/designs/my_design.bit"
  echo "package's TavroRtl: PASS"
fi
"$here/../readme/run-walkthrough.sh" "$readme" "$work/root/usr/bin"
echo "package: PASS"

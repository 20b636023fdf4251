#!/usr/bin/env bash
# The Debian package of the build, unpacked into a scratch root (no dpkg -i,
# no root needed), runs the README's walkthrough from there: the installed
# server finds its libraries beside itself from any working directory.
#   deb_package.sh BUILD_DIR README.md
set -euo pipefail
build=$1 readme=$2
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d /tmp/tavro-deb-XXXXXX)
trap 'rm -rf "$work"' EXIT
(cd "$work" && cpack -G DEB --config "$build/CPackConfig.cmake" -B "$work/pkg" >"$work/cpack.log") \
  || { cat "$work/cpack.log" >&2; exit 1; }
deb=$(ls "$work"/pkg/*.deb)
dpkg-deb --field "$deb" Package Version Depends
dpkg-deb -x "$deb" "$work/root"
for f in usr/bin/Corvane_Server usr/bin/board-emulator usr/bin/make-bitfile usr/bin/fpga_platform \
         usr/lib/tavro/Dravik.dll usr/lib/tavro/SDK_DLLs/QDNBOARD8.dll usr/include/tavro/TAVRO_target.h; do
  [ -e "$work/root/$f" ] || { echo "missing in the package: $f" >&2; exit 1; }
done
"$here/../readme/run-walkthrough.sh" "$readme" "$work/root/usr/bin"
echo "package: PASS"

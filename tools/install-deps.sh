#!/usr/bin/env bash
# Installs the Debian 12 packages the kit builds and tests with. Idempotent:
# does nothing when everything is there already.
#   --windows  also the MinGW-w64 cross compiler and Wine, for the Windows
#              build and its tests (about 1.1 GB; tools/run-tests.sh asks for
#              them, the main job does not)
set -euo pipefail

packages=(
  cmake g++ make pkg-config git
  libsystemc-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  clang libclang-rt-14-dev
  libwxgtk3.2-dev fonts-arphic-uming xvfb xauth
  verilator
  libusb-1.0-0-dev umockdev libumockdev-dev
)
windows_packages=(g++-mingw-w64-x86-64-posix mingw-w64-tools wine64)
for arg in "$@"; do
  case "$arg" in
    --windows) packages+=("${windows_packages[@]}") ;;
    *) echo "install-deps.sh: unknown option $arg" >&2; exit 2 ;;
  esac
done

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

echo "Installing: ${missing[*]}"
sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -qq
$sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"

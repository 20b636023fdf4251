#!/usr/bin/env bash
# Keeps the layers as docs/ARCHITECTURE.md draws them: lists every include
# arrow between the kit's folders and fails on one the table below does not
# allow (an arrow that climbs back up, or a contract that includes anything of
# ours). Tests and benchmarks may include any layer, so they are not checked.
#
# Usage: tools/check-layers.sh [--list] [--root DIR]
#   --list      print every arrow between folders with its count
#   --root DIR  check the tree at DIR instead of this one
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
list=0
while [ $# -gt 0 ]; do
  case $1 in
    --list) list=1 ;;
    --root) root=${2:?--root needs a folder}; shift ;;
    *) echo "check-layers: unknown option $1" >&2; exit 2 ;;
  esac
  shift
done
cd "$root"

# What each folder may include besides itself; everything below it in the
# drawing, nothing above.
declare -A allowed=(
  [contracts]=""
  [lib/cli]=""
  [platform/common]=""
  [platform/winapi]="platform/common"
  [platform/devio]="platform/common"
  [platform/dialog]="platform/common"
  [platform/dravik]="platform/devio platform/common"
  [platform/win32]="contracts"
  [model]=""
  [boardlib]="contracts platform/devio platform/common"
  [emulator]="contracts platform/devio platform/common lib/cli"
  [server/core]="model platform/winapi platform/common"
  [server/app]="server/core model platform/dialog platform/winapi platform/dravik platform/common lib/cli"
  [tools/bitgen]="contracts lib/cli"
  [examples]="model lib/cli"
)

component() {
  case $1 in
    platform/* | server/* | tools/* | lib/*) echo "$1" | cut -d/ -f1-2 ;;
    *) echo "${1%%/*}" ;;
  esac
}

if [ -e .git ] && git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  list_files() { git ls-files -- "$@"; }
else
  list_files() {
    local args=() p
    for p in "$@"; do args+=(-o -name "$p"); done
    find . -type f \( -false "${args[@]}" \) -not -path './build/*' -not -path './.git/*' | sed 's|^\./||'
  }
fi

# An include names a header by its path below an include/ folder, or, for a
# folder's private headers, by its file name.
declare -A owner
while read -r h; do
  key=${h#*include/}
  [ "$key" = "$h" ] && key=${h##*/}
  owner[$key]+="$h "
done < <(list_files '*.h' '*.hpp')

arrows=$(mktemp)
trap 'rm -f "$arrows"' EXIT
while read -r f; do
  case $f in tests/* | bench/*) continue ;; esac
  from=$(component "$f")
  while read -r inc; do
    [ -n "$inc" ] && [ -n "${owner[$inc]:-}" ] || continue
    # A header name that the folder has itself is its own (the Windows
    # layer's platform/devio.h in platform/win32), whoever else has one.
    own=0
    for target in ${owner[$inc]}; do
      [ "$(component "$target")" = "$from" ] && own=1
    done
    [ "$own" -eq 0 ] || continue
    for target in ${owner[$inc]}; do
      to=$(component "$target")
      case $to in tests | bench) continue ;; esac
      # The Windows layer provides the stand-ins' header names on the real
      # API: such an include is judged by the stand-in that owns it too.
      [ "$to" = platform/win32 ] && [ "${owner[$inc]}" != "$target " ] && continue
      [ "$to" = "$from" ] || echo "$from $to $f $inc"
    done
  done < <(sed -nE 's/^[[:space:]]*#[[:space:]]*include[[:space:]]*[<"]([^>"]+)[>"].*/\1/p' "$f")
done < <(list_files '*.h' '*.hpp' '*.c' '*.cpp' '*.cc') >"$arrows"

if [ "$list" -eq 1 ]; then
  awk '{print $1 " -> " $2}' "$arrows" | sort | uniq -c
fi

bad=0
while read -r from to file inc; do
  if [ -z "${allowed[$from]+set}" ]; then
    echo "check-layers: $file: folder $from is not in the layer table (add it to tools/check-layers.sh)"
    bad=1
  elif ! [[ " ${allowed[$from]} " == *" $to "* ]]; then
    echo "check-layers: $file includes <$inc> of $to, above $from"
    bad=1
  fi
done <"$arrows"
if [ "$bad" -ne 0 ]; then
  echo "check-layers: FAILED (the layers are drawn in docs/ARCHITECTURE.md)"
  exit 1
fi
echo "check-layers: $(awk '{print $1" "$2}' "$arrows" | sort -u | wc -l) folder arrows, all pointing down"

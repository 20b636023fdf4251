#!/usr/bin/env bash
# Runs the README's walkthrough as written: every fenced block that follows a
# "<!-- walkthrough -->" line, in order, in one shell, from a scratch folder
# that stands for the kit's folder (its build/release/bin is BIN_DIR).
#   run-walkthrough.sh README.md BIN_DIR
set -euo pipefail
readme=$1 bin=$2
work=$(mktemp -d /tmp/tavro-walkthrough-XXXXXX)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/build/release"
ln -s "$(cd "$bin" && pwd)" "$work/build/release/bin"

script="$work/walkthrough.sh"
{
  echo 'set -eo pipefail'
  # Whatever the walkthrough started and did not end (a failed step) is ended by its PID.
  echo 'trap '"'"'for p in $(jobs -p); do kill "$p" 2>/dev/null || true; done'"'"' EXIT'
  echo "trap 'exit 1' TERM INT"
  awk '
    /^<!-- walkthrough -->$/ { armed = 1; next }
    armed && /^```/ && !inside { inside = 1; next }
    inside && /^```/ { inside = 0; armed = 0; print ""; next }
    inside { print; next }
  ' "$readme"
} >"$script"
blocks=$(grep -c '^<!-- walkthrough -->$' "$readme")
[ "$blocks" -gt 0 ] || { echo "no walkthrough blocks in $readme" >&2; exit 1; }
echo "running $blocks walkthrough blocks of $readme in $work"
cd "$work"
timeout --kill-after=10 240 bash "$script"
echo "walkthrough: PASS"

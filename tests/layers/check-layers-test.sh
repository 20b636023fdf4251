#!/usr/bin/env bash
# The layer check on small trees: a clean one passes, and each kind of wrong
# arrow fails naming the file and the include.
set -euo pipefail
check=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

put() { mkdir -p "$(dirname "$work/$1")"; printf '%s\n' "$2" >"$work/$1"; }
fresh() {
  rm -rf "${work:?}"/*
  put contracts/include/Proto.h '#pragma once'
  put platform/devio/include/platform/devio.h '#pragma once'
  put server/core/include/ESLServer.h '#pragma once'
  put boardlib/src/Board.h '#pragma once'
  put boardlib/src/Transfers.cpp $'#include <Proto.h>\n#include <platform/devio.h>\n#include "Board.h"\n#include <vector>'
  put tests/boardlib/T.cpp '#include <ESLServer.h>'
}
expect() { # pass|fail, what the output must hold
  local want=$1 text=$2 out rc=0
  out=$("$check" --root "$work" 2>&1) || rc=$?
  if { [ "$want" = pass ] && [ $rc -ne 0 ]; } || { [ "$want" = fail ] && [ $rc -ne 1 ]; } || ! grep -qF -- "$text" <<<"$out"; then
    echo "expected $want with '$text', got exit $rc:"; echo "$out"; exit 1
  fi
}

fresh
expect pass "all pointing down"

fresh
put boardlib/src/Up.cpp '#include <ESLServer.h>'
expect fail "boardlib/src/Up.cpp includes <ESLServer.h> of server/core, above boardlib"

fresh
put platform/devio/src/Devio.cpp '#  include "Proto.h"'
expect fail "platform/devio/src/Devio.cpp includes <Proto.h> of contracts"

fresh
put contracts/include/Both.h '#include <platform/devio.h>'
expect fail "contracts/include/Both.h includes <platform/devio.h> of platform/devio, above contracts"

fresh
put newfolder/x.cpp '#include <Proto.h>'
expect fail "folder newfolder is not in the layer table"
# The Windows layer has the stand-ins' header names: an include of one is
# judged by the stand-in, the layer's own includes of them are its own, and
# a header only it has is above the board library.
fresh
put platform/win32/include/platform/devio.h '#include <Proto.h>'
put platform/win32/src/DevioWin32.cpp '#include <platform/devio.h>'
expect pass "all pointing down"
put platform/win32/include/platform/win32only.h '#pragma once'
put boardlib/src/Win.cpp '#include <platform/win32only.h>'
expect fail "boardlib/src/Win.cpp includes <platform/win32only.h> of platform/win32, above boardlib"
echo "check-layers-test: 7 cases passed"

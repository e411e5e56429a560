#!/usr/bin/env bash
# scripts/build-times on a small log: a rebuilt object counts once with its latest time, objects
# are named by their source and target, and the totals add up.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
got="$("$here/../../scripts/build-times" "$here/testdata/ninja_log" -n 3)"
want="== $here/testdata/ninja_log
     9.0 s  src/core/json_test.cc (dovrik_core_test)
     1.0 s  src/core/json.cc (dovrik_core)
     0.5 s  src/core/libdovrik_core.a

2 objects: 10.0 CPU s compiling, 0.5 s linking and other steps, 10.5 s in all
on 2 cores: about 0.1 minutes (0.0 on 8)"
if [[ "$got" != "$want" ]]; then
  diff <(echo "$want") <(echo "$got") || true
  exit 1
fi
if "$here/../../scripts/build-times" "$here/testdata/missing" 2>/dev/null; then
  echo "a missing log must fail" >&2
  exit 1
fi

#!/usr/bin/env bash
# scripts/check-owners on its fixtures: a class with 26 member functions is refused, one with 25 is
# let through, and neither counts its constructors, destructor, operators or deleted members; an
# engine whose file names the state, whose owner's methods sit in a file of another name, whose
# owner includes one made after it and whose arrows pass the ceiling is refused with each breach,
# and one that keeps the rules passes; a store part's friend grant is refused, but those to an
# operator, a test peer and a helper class of the same header.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
cd "$here"
check="$here/../../scripts/check-owners"
# refused WANT ARGS...: the check fails on ARGS and prints exactly WANT.
refused() {
  local want=$1 got
  shift
  if got="$("$check" "$@")"; then
    echo "$* must fail" >&2
    exit 1
  fi
  if [[ "$got" != "$want" ]]; then
    diff <(echo "$want") <(echo "$got") || true
    exit 1
  fi
}
refused "testdata/owners/big.h: Big has 26 member functions (at most 25)" testdata/owners/big.h
if ! got="$("$check" testdata/owners/small.h)" || [[ -n "$got" ]]; then
  echo "small.h must pass, got:" >&2
  echo "$got" >&2
  exit 1
fi
refused "testdata/owners/src/store/parts.h:15: friend grant class TaskStore;" \
  testdata/owners/src/store/parts.h
refused "testdata/owners/engine_bad/start.cc: names EngineState (only the wiring, engine.cc, may)
testdata/owners/engine_bad/start.cc: defines members of Runs, so is named runs.cc or runs_<what>.cc
testdata/owners/engine_bad/internal/scheduler.h: includes engine/internal/runs.h, but scheduler is made before runs
testdata/owners/engine_bad: 2 include arrows (at most 1)" --engine testdata/owners/engine_bad --arrows 1
want="testdata/owners/engine_good: 3 include arrows (at most 3)"
if ! got="$("$check" --engine testdata/owners/engine_good --arrows 3)" || [[ "$got" != "$want" ]]; then
  echo "engine_good must pass, got:" >&2
  echo "$got" >&2
  exit 1
fi

#!/usr/bin/env bash
# scripts/check-owners on two fixtures: a class with 26 member functions is refused, one with 25 is
# let through, and neither counts its constructors, destructor, operators or deleted members.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
cd "$here"
check="$here/../../scripts/check-owners"
if got="$("$check" testdata/owners/big.h)"; then
  echo "big.h must fail" >&2
  exit 1
fi
want="testdata/owners/big.h: Big has 26 member functions (at most 25)"
if [[ "$got" != "$want" ]]; then
  diff <(echo "$want") <(echo "$got") || true
  exit 1
fi
if ! got="$("$check" testdata/owners/small.h)" || [[ -n "$got" ]]; then
  echo "small.h must pass, got:" >&2
  echo "$got" >&2
  exit 1
fi

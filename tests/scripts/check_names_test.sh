#!/usr/bin/env bash
# scripts/check-names on two fixtures: each breach of bad.h named with its line and kind, and the
# forms good.cc uses (accessors, constants, error values and their makers, library names,
# literals) let through.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
cd "$here"
check="$here/../../scripts/check-names"
if got="$("$check" testdata/names/bad.h)"; then
  echo "bad.h must fail" >&2
  exit 1
fi
want="testdata/names/bad.h:8: Slow: enumerator not kName
testdata/names/bad.h:11: Name: member name not snake_case
testdata/names/bad.h:15: parser: type name not CamelCase
testdata/names/bad.h:17: Line: parameter name not snake_case
testdata/names/bad.h:17: parseLine: lowerCamel name
testdata/names/bad.h:18: Count_lines: function name neither CamelCase nor snake_case
testdata/names/bad.h:25: Result: local name not snake_case
testdata/names/bad.h:26: Second: local name not snake_case
testdata/names/bad.h:27: Step: parameter name not snake_case
testdata/names/bad.h:31: limitOfLines: lowerCamel name
testdata/names/bad.h:32: Greeting: variable name not snake_case
testdata/names/bad.h:34: SaveRecord: returns a bare core::Error; core::Result<void> when it may fail, a name for the error when it makes one
testdata/names/bad.h:35: std::pair<bool, core::Error>: core::Result<bool> or core::Result<void> says it
testdata/names/bad.h:36: Flush: returns a bare core::Error; core::Result<void> when it may fail, a name for the error when it makes one
testdata/names/bad.h:37: Check: returns a bare core::Error; core::Result<void> when it may fail, a name for the error when it makes one"
if [[ "$got" != "$want" ]]; then
  diff <(echo "$want") <(echo "$got") || true
  exit 1
fi
if ! got="$("$check" testdata/names/good.cc)" || [[ -n "$got" ]]; then
  echo "good.cc must pass, got:" >&2
  echo "$got" >&2
  exit 1
fi

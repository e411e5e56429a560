#!/usr/bin/env bash
# scripts/check-thread-safety on two fixtures, with the flags of the build folder given: the member
# written without its lock and the locks taken against their order in unguarded.cc fail it, each
# named by its line; guarded.cc, the same code with its locks taken in order, passes. Then a build
# folder of its own whose one source turns from the one into the other: the clean result the
# check keeps never stands for the changed file.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
build="$1"
check="$here/../../scripts/check-thread-safety"
fixtures="$here/testdata/thread_safety"
status=0
got="$("$check" "$build" "$fixtures/unguarded.cc" 2>&1)" || status=$?
if ((status != 1)); then
  echo "unguarded.cc must fail with status 1, got $status:" >&2
  echo "$got" >&2
  exit 1
fi
for want in \
  "unguarded.cc:9:18: error: writing variable 'count_' requires holding mutex 'mu_' exclusively" \
  "unguarded.cc:12:29: error: mutex 'outer_mu_' must be acquired before 'mu_'"; do
  if [[ "$got" != *"$want"* ]]; then
    echo "missing: $want; got:" >&2
    echo "$got" >&2
    exit 1
  fi
done
if ! got="$("$check" "$build" "$fixtures/guarded.cc" 2>&1)"; then
  echo "guarded.cc must pass, got:" >&2
  echo "$got" >&2
  exit 1
fi

tmp="$(mktemp -d)"
trap 'rm -rf "$tmp"' EXIT
root="$(cd "$here/../.." && pwd)"
cat >"$tmp/compile_commands.json" <<JSON
[{"directory": "$tmp", "file": "$tmp/counter.cc",
  "command": "c++ -I$root/src -std=c++23 -o src/protocol/torrent/CMakeFiles/dovrik_torrent.dir/counter.cc.o -c $tmp/counter.cc"}]
JSON
cp "$fixtures/guarded.cc" "$tmp/counter.cc"
for run in first kept; do
  if ! got="$("$check" "$tmp" 2>&1)"; then
    echo "guarded counter.cc must pass ($run run), got:" >&2
    echo "$got" >&2
    exit 1
  fi
done
cp "$fixtures/unguarded.cc" "$tmp/counter.cc"
status=0
got="$("$check" "$tmp" 2>&1)" || status=$?
if ((status != 1)) || [[ "$got" != *"counter.cc:9:18: error: writing variable 'count_'"* ]]; then
  echo "unguarded counter.cc must fail after a clean run, got $status:" >&2
  echo "$got" >&2
  exit 1
fi

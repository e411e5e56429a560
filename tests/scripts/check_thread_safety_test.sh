#!/usr/bin/env bash
# scripts/check-thread-safety on two fixtures, with the flags of the build folder given: the member
# written without its lock and the locks taken against their order in unguarded.cc fail it, each
# named by its line; guarded.cc, the same code with its locks taken in order, passes.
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

#!/usr/bin/env bash
# The served API description validates as OpenAPI 3.1: fetched from a running server with curl and
# checked by Redocly's linter (installed by scripts/setup). Exits 77 (skipped) only when the linter
# is not installed, and says why.
# Usage: api_openapi_test.sh <path of dovrik_api_serve>
set -euo pipefail

program=${1:?usage: api_openapi_test.sh <server program>}
tools=${DOVRIK_TOOLS:-$HOME/.cache/dovrik/tools}
redocly=$tools/node_modules/.bin/redocly
if [[ ! -x $redocly ]]; then
  redocly=$(command -v redocly || true)
fi
if [[ -z $redocly ]]; then
  echo "SKIP: the OpenAPI linter @redocly/cli is not installed (scripts/setup installs it from the npm registry into $tools; it could not be reached)"
  exit 77
fi

source "$(dirname "${BASH_SOURCE[0]}")/api_server_lib.sh"

headers=$(curl -s --noproxy '*' -D - -o "$home/openapi.yaml" -H "Authorization: Bearer $token" \
  "$url/api/v1/openapi.yaml" | tr -d '\r')
grep -qi '^content-type: application/yaml; charset=utf-8$' <<<"$headers" ||
  { echo "FAIL content type: $headers"; exit 1; }
head -1 "$home/openapi.yaml" | grep -qx 'openapi: 3.1.0' || { echo "FAIL not an OpenAPI 3.1 document"; exit 1; }

# The linter stays off the network: no usage reports, no update check.
export REDOCLY_TELEMETRY=off REDOCLY_SUPPRESS_UPDATE_NOTICE=true NO_UPDATE_NOTIFIER=1
if ! (cd "$home" && "$redocly" lint --format=stylish openapi.yaml) >"$home/lint" 2>&1; then
  cat "$home/lint"
  echo "FAIL the served document does not validate"
  exit 1
fi
grep -v '^\s*$' "$home/lint" | grep -iv 'node\.js\|nodejs\|║\|╔\|╚' || true
echo "ok   the served OpenAPI document validates"

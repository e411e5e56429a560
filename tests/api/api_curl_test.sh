#!/usr/bin/env bash
# End-to-end check of the API server with the curl program: health without a token, Host and Origin
# refusals, an extension origin echoed, the body limit with a declared length, 405 with Allow, the
# page at the address leading to the browser's origin, the web interface's ETag and 304 there, and
# token rotation.
# Usage: api_curl_test.sh <path of dovrik_api_serve>
set -euo pipefail

program=${1:?usage: api_curl_test.sh <server program>}
source "$(dirname "${BASH_SOURCE[0]}")/api_server_lib.sh"
port=${url##*:}

failures=0
# expect <name> <wanted> <got>
expect() {
  if [[ $2 == "$3" ]]; then
    echo "ok   $1"
  else
    echo "FAIL $1: wanted [$2], got [$3]"
    failures=$((failures + 1))
  fi
}
status() { curl -s -o /dev/null -w '%{http_code}' --noproxy '*' "$@"; }
header() {  # header <name> curl-args...
  local name=$1
  shift
  curl -s -o /dev/null -D - --noproxy '*' "$@" | tr -d '\r' |
    awk -v n="$(tr '[:upper:]' '[:lower:]' <<<"$name")" 'BEGIN{FS=": "} tolower($1)==n {print $2}'
}
auth=(-H "Authorization: Bearer $token")

expect "health without a token" 200 "$(status "$url/api/v1/health")"
expect "wrong Host" 403 "$(status -H "Host: localhost:0$port" "$url/api/v1/health")"
ext="chrome-extension://abcdefghijklmnopabcdefghijklmnop"
expect "extension origin echoed" "$ext" "$(header Access-Control-Allow-Origin -H "Origin: $ext" "$url/api/v1/health")"
expect "foreign origin" 403 "$(status -H "Origin: http://evil.test" "$url/api/v1/health")"
head -c $((8 * 1024 * 1024 + 1)) /dev/zero >"$home/big"
expect "8 MiB + 1 declared" 413 "$(status "${auth[@]}" -X POST --data-binary "@$home/big" "$url/api/v1/token/rotate")"
expect "DELETE health" 405 "$(status "${auth[@]}" -X DELETE "$url/api/v1/health")"
expect "Allow" "GET, HEAD" "$(header Allow "${auth[@]}" -X DELETE "$url/api/v1/health")"
expect "API without a token" 401 "$(status "$url/api/v1/nothing")"

# Pages come from the browser's origin of this run only; the address leads there.
page=$(header Location "$url/tasks/1")
expect "the address leads to the browser's origin" 1 "$(grep -cE "^http://[0-9a-f]{16}\.localhost:$port/tasks/1\$" <<<"$page")"
page=${page%/tasks/1}
etag=$(header ETag "$page/")
if [[ -n $etag ]]; then
  expect "If-None-Match" 304 "$(status -H "If-None-Match: $etag" "$page/")"
else
  expect "built-in page" 200 "$(status "$page/")"
fi

new=$(curl -s --noproxy '*' "${auth[@]}" -X POST "$url/api/v1/token/rotate" | sed -n 's/.*"token":"\([0-9a-f]*\)".*/\1/p')
expect "rotation gives 64 hex digits" 64 "${#new}"
expect "token file holds the new token" "$new" "$(head -n1 "$home/dovrik/config/api-token")"
expect "old token after rotation" token_rotated \
  "$(curl -s --noproxy '*' "${auth[@]}" "$url/api/v1/bench/ok" | sed -n 's/.*"error":"\([a-z_]*\)".*/\1/p')"
expect "new token" 200 "$(status -H "Authorization: Bearer $new" "$url/api/v1/bench/ok")"

((failures == 0))

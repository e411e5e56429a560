#!/usr/bin/env bash
# The answers of a real daemon match the OpenAPI document it serves: the complete program runs a
# daemon in a private home, downloads a file from a loopback server, and the answers of the read
# routes (and of a few writes and refusals) are checked against their response schemas by
# openapi_answers.mjs. Exits 77 (skipped) only when the validator's packages are not installed,
# and says why.
# Usage: api_answers_test.sh <complete dovrik program>
set -euo pipefail

program=${1:?usage: api_answers_test.sh <complete dovrik program>}
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
tools=${DOVRIK_TOOLS:-$HOME/.cache/dovrik/tools}
for package in ajv ajv-formats yaml; do
  if [[ ! -f $tools/node_modules/$package/package.json ]]; then
    echo "SKIP: $package is not installed (scripts/setup installs it from the npm registry into $tools; it could not be reached)"
    exit 77
  fi
done

home=$(mktemp -d)
daemon_pid=""
server_pid=""
cleanup() {
  local status=$?
  for pid in $daemon_pid $server_pid; do
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  rm -rf "$home"
  exit "$status"
}
trap cleanup EXIT

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'; }

# A file to download, served on loopback.
mkdir -p "$home/www"
head -c 300000 /dev/urandom >"$home/www/file.bin"
web_port=$(free_port)
python3 -m http.server --bind 127.0.0.1 --directory "$home/www" "$web_port" >/dev/null 2>&1 &
server_pid=$!

"$program" daemon --home "$home/dovrik" --port "$(free_port)" >"$home/daemon.out" 2>&1 &
daemon_pid=$!
for _ in $(seq 400); do
  [[ -s $home/dovrik/data/daemon.json && -s $home/dovrik/config/api-token ]] && break
  kill -0 "$daemon_pid" 2>/dev/null || { echo "FAIL the daemon ended: $(cat "$home/daemon.out")"; exit 1; }
  sleep 0.05
done
port=$(python3 -c 'import json, sys; print(json.load(open(sys.argv[1]))["port"])' "$home/dovrik/data/daemon.json")
token=$(cat "$home/dovrik/config/api-token")
base="http://127.0.0.1:$port/api/v1"
for _ in $(seq 400); do curl -s --noproxy '*' -o /dev/null "$base/health" && break; sleep 0.05; done
for _ in $(seq 100); do curl -s --noproxy '*' -o /dev/null "http://127.0.0.1:$web_port/file.bin" && break; sleep 0.05; done

answers=$home/answers.jsonl
# call METHOD PATH [BODY]: one answer appended to the answers as a line; its body on stdout.
call() {
  local method=$1 path=$2 body=${3:-}
  local args=(-s --noproxy '*' -X "$method" -H "Authorization: Bearer $token" -o "$home/body" -w '%{http_code}')
  [[ -n $body ]] && args+=(-H 'Content-Type: application/json' --data-binary "$body")
  local status
  status=$(curl "${args[@]}" "$base$path")
  python3 - "$method" "/api/v1$path" "$status" "$home/body" >>"$answers" <<'EOF'
import json, sys
method, path, status, body = sys.argv[1:]
text = open(body, encoding="utf-8").read()
print(json.dumps({"method": method, "path": path, "status": int(status),
                  "body": json.loads(text) if text.strip() else None}))
EOF
  cat "$home/body"
}
member() { python3 -c 'import json, sys; print(json.load(sys.stdin)[sys.argv[1]])' "$1"; }

task=$(call POST /tasks "{\"url\": \"http://127.0.0.1:$web_port/file.bin\", \"dir\": \"$home/downloads\"}" | member id)
for _ in $(seq 600); do
  status=$(curl -s --noproxy '*' -H "Authorization: Bearer $token" "$base/tasks/$task" | member status)
  [[ $status == completed || $status == failed ]] && break
  sleep 0.05
done
[[ $status == completed ]] || { echo "FAIL the download ended $status"; exit 1; }
call POST /tasks "{\"url\": \"http://127.0.0.1:$web_port/file.bin\", \"dir\": \"$home/downloads\"}" >/dev/null
# A failed download, with its error record.
missing=$(call POST /tasks "{\"url\": \"http://127.0.0.1:$web_port/missing.bin\", \"dir\": \"$home/downloads\"}" | member id)
for _ in $(seq 600); do
  status=$(curl -s --noproxy '*' -H "Authorization: Bearer $token" "$base/tasks/$missing" | member status)
  [[ $status == failed ]] && break
  sleep 0.05
done
[[ $status == failed ]] || { echo "FAIL the missing file's download ended $status"; exit 1; }
paused=$(call POST /tasks "{\"url\": \"http://127.0.0.1:$web_port/other.bin\", \"start\": false}" | member id)
queue=$(call POST /queues '{"name": "Evening"}' | member id)
group=$(call POST /groups '{"name": "Pictures"}' | member id)

for path in /health /info /tasks "/tasks?status=completed&sort=name&order=asc&limit=5" \
  "/tasks/$task" "/tasks/$task/log" "/tasks/$task/files" "/tasks/$paused" "/tasks/$missing" \
  "/tasks?status=failed" /tasks/no-such-task \
  /history /queues /groups /stats /stats/history /automation/power \
  /network/status /network/errors /settings /settings/schema /credentials /remote/pairing /privacy/data /trash \
  /duplicates /automation/status /automation/schedules /components /assistant/status \
  /assistant/insights "/assistant/diagnose/$task" /plugins /updates/status \
  /system/integration /sftp/known-hosts "/fs/dirs?path=$home"; do
  call GET "$path" >/dev/null
done
call POST /auth/launch-code >/dev/null
call POST /tasks/expand '{"pattern": "http://127.0.0.1/f[1-3].bin"}' >/dev/null
call POST /tasks/expand '{"pattern": "http://127.0.0.1/f[3-1.bin"}' >/dev/null
call POST /tasks '{"url": "not a link"}' >/dev/null
call POST "/tasks/$paused/pause" >/dev/null
call POST /tasks/actions "{\"action\": \"pause\", \"ids\": [\"$paused\"]}" >/dev/null
call PATCH "/queues/$queue" '{"maxActive": 2}' >/dev/null
call PATCH "/groups/$group" '{"name": "Photos"}' >/dev/null
call PATCH "/tasks/$paused" '{"priority": 3}' >/dev/null
call PATCH /settings '{"general": {"theme": "dark"}}' >/dev/null
call DELETE "/tasks/$paused" >/dev/null
call DELETE "/groups/$group" >/dev/null
call DELETE "/sftp/known-hosts?host=nowhere.invalid" >/dev/null
call POST /settings/reset '{"sections": ["ui"]}' >/dev/null
# The remote listener on loopback: the pairing information, then with a token.
call PATCH /settings "{\"api\": {\"remote\": {\"enabled\": true, \"bindAddress\": \"127.0.0.1\", \"port\": $(free_port)}}}" >/dev/null
for _ in $(seq 400); do
  curl -s --noproxy '*' -H "Authorization: Bearer $token" "$base/remote/pairing" | grep -q '"listening":true' && break
  sleep 0.05
done
call GET /remote/pairing >/dev/null
call POST /remote/pairing >/dev/null

node "$here/openapi_answers.mjs" "$here/../../src/api/openapi.yaml" "$answers"

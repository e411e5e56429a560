# Sourced by the bench scripts that drive a running daemon: start_daemon starts "$dovrik" on a
# free API port with the home "$home" (under DAEMON_WRAPPER when set) and waits until it answers;
# api calls the API with its token; count prints how many tasks have a status.
# The caller sets dovrik, home and work, and names itself in bench_name.

start_daemon() {
  api_port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
  # shellcheck disable=SC2086 # the wrapper is a command line
  ${DAEMON_WRAPPER:-} "$dovrik" --home "$home" daemon --port "$api_port" >"$work/daemon.log" 2>&1 &
  daemon_pid=$!
  until curl -fs --noproxy '*' "http://127.0.0.1:$api_port/api/v1/health" >/dev/null 2>&1; do
    kill -0 "$daemon_pid" 2>/dev/null || { echo "$bench_name: the daemon ended early" >&2; cat "$work/daemon.log" >&2; exit 1; }
    sleep 0.05
  done
  token=$(tr -d '[:space:]' <"$home/config/api-token")
}
api() {
  curl -fsS --noproxy '*' -H "Authorization: Bearer $token" -H 'Content-Type: application/json' \
    "$@"
}
count() { api "http://127.0.0.1:$api_port/api/v1/tasks?status=$1&limit=1" | python3 -c 'import json,sys; print(json.load(sys.stdin)["total"])'; }

#!/usr/bin/env bash
# Memory of a daemon that has run many downloads: the daemon (downloads.maxActive 16) gets --rounds
# rounds of --tasks downloads of one --size file from nginx on loopback through the batch route,
# each round waiting until every task has completed; prints the daemon's resident memory when empty,
# after each round, and after a restart on the same database. The files of a round are deleted once
# it has completed, so the disk holds one round at a time.
#
# Usage: bench/daemon_soak.sh [--rounds N] [--tasks N] [--size BYTES] [--connections N] [--no-build]
#        bench/daemon_soak.sh --large   (3 rounds of 16 downloads of 64 MiB at 16 connections)
# BUILD_DIR names a build folder to take dovrik from (default build/release); with --no-build it
# must already be built there. MALLOC_ARENA_MAX and the like pass through to the daemon; DAEMON_WRAPPER
# runs it under another program (a heap profiler: DAEMON_WRAPPER="heaptrack -o /tmp/soak").
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
source "$root/bench/loopback_nginx.sh"
rounds=3
tasks=2000
size=$((1 << 20))
connections=0
build=1
while (($#)); do
  case $1 in
    --rounds) rounds=${2:?}; shift 2 ;;
    --tasks) tasks=${2:?}; shift 2 ;;
    --size) size=${2:?}; shift 2 ;;
    --connections) connections=${2:?}; shift 2 ;;
    --large) tasks=16; size=$((64 << 20)); connections=16; shift ;;
    --no-build) build=0; shift ;;
    -h|--help) sed -n '7,11p' "$0" | sed 's/^# \{0,1\}//' >&2; exit 2 ;;
    *) echo "daemon_soak: unknown argument $1" >&2; exit 2 ;;
  esac
done
need_loopback_tools daemon_soak curl python3

build_dir=${BUILD_DIR:-$root/build/release}
dovrik="$build_dir/src/cmd/dovrik/dovrik"
if ((build)); then
  export CCACHE_BASEDIR="$root"
  if [[ ! -f $build_dir/build.ninja ]]; then
    cmake -S "$root" -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DDOVRIK_TESTS=OFF >/dev/null
  fi
  cmake --build "$build_dir" -j2 --target dovrik >/dev/null
fi

make_loopback_work daemon_soak
# The downloads go to a disk folder: a round of 2,000 MiB does not belong in memory.
downloads=$(mktemp -d "${TMPDIR:-/tmp}/daemon_soak.XXXXXX")
daemon_pid=""
stop_all() {
  if [[ -n $daemon_pid ]]; then kill -KILL "$daemon_pid" 2>/dev/null || true; wait "$daemon_pid" 2>/dev/null || true; fi
  rm -rf "$downloads"
  stop_loopback_work
}
trap stop_all EXIT

mkdir -p "$work/www"
head -c "$size" /dev/urandom >"$work/www/file.bin"
# Every task gets its own URL (and so its own file name) for the one file.
start_loopback_nginx 2 'location /f/ { rewrite ^ /file.bin break; }'
nginx_port=$port

home="$work/home"
mkdir -p "$home/config" "$home/data"
printf '{"downloads": {"maxActive": 16}, "network": {"proxy": {"mode": "none"}}}\n' \
  >"$home/config/settings.json"

api_port=""
token=""
bench_name=daemon_soak
source "$root/bench/loopback_daemon.sh"
stop_daemon() {
  kill -TERM "$daemon_pid"
  wait "$daemon_pid" || { echo "daemon_soak: the daemon stopped with status $?" >&2; exit 1; }
  daemon_pid=""
}
rss_mb() { awk '/^VmRSS:/ {printf "%.1f", $2 / 1024}' "/proc/$daemon_pid/status"; }

# Adds round r's tasks (in batches the route accepts) and waits until all of them have completed.
run_round() {
  local r=$1 dir="$downloads/round$1" done_before=$2 start=$SECONDS
  mkdir -p "$dir"
  python3 - "$nginx_port" "$r" "$tasks" "$dir" "$connections" >"$work/batch.json" <<'EOF'
import json, sys
port, r, n, d, c = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), sys.argv[4], int(sys.argv[5])
options = {"connections": c} if c > 0 else {}
items = [{"url": f"http://127.0.0.1:{port}/f/r{r}-{i:06d}.bin", "options": options} for i in range(n)]
print(json.dumps({"dir": d, "dedupe": "allow", "items": items}))
EOF
  api -X POST --data-binary "@$work/batch.json" "http://127.0.0.1:$api_port/api/v1/tasks/batch" >/dev/null
  local want=$((done_before + tasks)) got failed
  while :; do
    got=$(count completed)
    failed=$(count failed)
    ((failed == 0)) || { echo "daemon_soak: $failed downloads failed" >&2; exit 1; }
    ((got >= want)) && break
    kill -0 "$daemon_pid" 2>/dev/null || { echo "daemon_soak: the daemon ended" >&2; exit 1; }
    sleep 0.5
  done
  local took=$((SECONDS - start))
  rm -rf "$dir"
  # The last task threads end, and the memory is given back, just after the last task completes.
  sleep 2
  echo "round $r: $tasks downloads in $took s, RSS $(rss_mb) MB"
}

echo "daemon_soak: $rounds rounds of $tasks downloads of $size bytes, connections ${connections/#0/default}"
start_daemon
echo "empty: RSS $(rss_mb) MB"
for ((r = 1; r <= rounds; r++)); do run_round "$r" $(((r - 1) * tasks)); done
stop_daemon
start_daemon
echo "restarted with $((rounds * tasks)) stored tasks: RSS $(rss_mb) MB"
stop_daemon

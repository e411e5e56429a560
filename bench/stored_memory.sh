#!/usr/bin/env bash
# Memory of a daemon holding many stored tasks, none running: --tasks paused downloads (default
# 100,000) are added through the batch route, then the daemon is restarted. Prints its start to the
# first API answer, its resident memory (and of that the anonymous pages, the heap, and the pages
# of files mapped, the database's) after the restart and again after browsing the list as the
# interface does (pages by every heavy sort, a deep page, a search) and one bulk action on every
# task (once its changes are stored), and the database's size per task.
#
# Usage: bench/stored_memory.sh [--tasks N] [--keep DIR] [--no-build]
# --keep copies the filled home to DIR at the end (to start a daemon on it under a profiler).
# BUILD_DIR names a build folder to take dovrik from (default build/release); with --no-build it
# must already be built there.
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
tasks=100000
build=1
keep=""
while (($#)); do
  case $1 in
    --tasks) tasks=${2:?}; shift 2 ;;
    --keep) keep=${2:?}; shift 2 ;;
    --no-build) build=0; shift ;;
    -h|--help) sed -n '9,12p' "$0" | sed 's/^# \{0,1\}//' >&2; exit 2 ;;
    *) echo "stored_memory: unknown argument $1" >&2; exit 2 ;;
  esac
done
command -v curl >/dev/null || { echo "stored_memory: curl not found" >&2; exit 1; }

build_dir=${BUILD_DIR:-$root/build/release}
dovrik="$build_dir/src/cmd/dovrik/dovrik"
if ((build)); then
  export CCACHE_BASEDIR="$root"
  if [[ ! -f $build_dir/build.ninja ]]; then
    cmake -S "$root" -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DDOVRIK_TESTS=OFF >/dev/null
  fi
  cmake --build "$build_dir" -j2 --target dovrik >/dev/null
fi

work=$(mktemp -d)
daemon_pid=""
cleanup() {
  if [[ -n $daemon_pid ]]; then kill -KILL "$daemon_pid" 2>/dev/null || true; wait "$daemon_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

home="$work/home"
mkdir -p "$home/config" "$home/data"
printf '{"network": {"proxy": {"mode": "none"}}}\n' >"$home/config/settings.json"
api_port=""
token=""
bench_name=stored_memory
# shellcheck source=bench/loopback_daemon.sh
source "$root/bench/loopback_daemon.sh"
stop_daemon() {
  kill -TERM "$daemon_pid"
  wait "$daemon_pid" || { echo "stored_memory: the daemon stopped with status $?" >&2; exit 1; }
  daemon_pid=""
}
now_ms() { echo $(($(date +%s%N) / 1000000)); }
memory() {
  awk '/^VmRSS:/ {r = $2} /^RssAnon:/ {a = $2} /^RssFile:/ {f = $2}
    END {printf "RSS %6.1f MB (heap %6.1f MB, mapped files %6.1f MB)", r / 1024, a / 1024, f / 1024}' \
    "/proc/$daemon_pid/status"
}
base() { echo "http://127.0.0.1:$api_port/api/v1"; }

start_daemon
# Links on a closed loopback port; the tasks are added paused, so none is ever tried.
for ((first = 0; first < tasks; first += 10000)); do
  n=$((tasks - first < 10000 ? tasks - first : 10000))
  python3 - "$first" "$n" "$work/downloads" >"$work/batch.json" <<'EOF'
import json, sys
first, n, d = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3]
items = [{"url": f"http://127.0.0.1:1/files/archive-{i:07d}.bin", "size": 1 << 20} for i in range(first, first + n)]
print(json.dumps({"dir": d, "dedupe": "allow", "start": False, "items": items}))
EOF
  api -X POST --data-binary "@$work/batch.json" "$(base)/tasks/batch" >/dev/null
done
stop_daemon

t0=$(now_ms)
start_daemon
t1=$(now_ms)
echo "stored_memory: $tasks paused tasks"
printf 'start to first answer %6d ms\n' "$((t1 - t0))"
printf 'after restart         %s\n' "$(memory)"
# What the interface asks while a user browses: pages of 200 by each heavy sort, a deep page, a
# search, then one bulk action on every paused task.
for sort in createdAt name size progress status; do
  api "$(base)/tasks?archived=false&limit=200&sort=$sort" >/dev/null
  api "$(base)/tasks?archived=false&limit=200&sort=$sort&order=asc" >/dev/null
done
api "$(base)/tasks?archived=false&limit=200&offset=$((tasks / 2))" >/dev/null
api "$(base)/tasks?archived=false&limit=200&q=archive-0042" >/dev/null
api -X POST --data '{"action":"setPriority","filter":{"statuses":["paused"]},"params":{"priority":"3"}}' \
  "$(base)/tasks/actions" >/dev/null
# The engine writes changed tasks every 3 s: the figure is taken once the action's are stored.
sleep 7
printf 'after browsing, bulk  %s\n' "$(memory)"
stop_daemon
db=$(stat -c %s "$home/data/dovrik.db")
awk -v b="$db" -v n="$tasks" 'BEGIN {printf "database %.1f MB, %.0f bytes a task\n", b / 1e6, b / n}'
if [[ -n $keep ]]; then rm -rf "$keep"; cp -a "$home" "$keep"; fi

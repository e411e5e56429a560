#!/usr/bin/env bash
# Requests per second and latency of the API server under wrk on loopback, with keep-alive
# connections: the public health route and an authenticated route (bearer token checked on every
# request) on a server without an engine; then GET /api/v1/tasks over a real engine and store
# holding --tasks tasks (100,000 by default) spread over every status: sorted by status, deep in
# the status order, by progress, by size and by creation time, and a search.
#
# Usage: bench/api_bench.sh [--duration SECONDS] [--connections N] [--threads N] [--tasks N] [--no-tasks] [--no-build]
# BUILD_DIR names a build folder to take the programs from (default build/release, configured with
# DOVRIK_BENCH=ON); with --no-build the programs must already be there.
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
duration=10
connections=32
threads=2
tasks=100000
with_tasks=1
build=1
while (($#)); do
  case $1 in
    --duration) duration=${2:?}; shift 2 ;;
    --connections) connections=${2:?}; shift 2 ;;
    --threads) threads=${2:?}; shift 2 ;;
    --tasks) tasks=${2:?}; shift 2 ;;
    --no-tasks) with_tasks=0; shift ;;
    --no-build) build=0; shift ;;
    -h|--help) sed -n '8,10p' "$0" | sed 's/^# \{0,1\}//' >&2; exit 2 ;;
    *) echo "api_bench: unknown argument $1" >&2; exit 2 ;;
  esac
done
command -v wrk >/dev/null || { echo "api_bench: wrk not found (scripts/setup installs it)" >&2; exit 1; }

build_dir=${BUILD_DIR:-$root/build/release}
tools="$build_dir/bench/tools"
targets=(dovrik_bench_api_server)
((with_tasks)) && targets+=(dovrik_bench_api_tasks_server)
if ((build)); then
  export CCACHE_BASEDIR="$root"
  if [[ ! -f $build_dir/build.ninja ]] || ! grep -q '^DOVRIK_BENCH:BOOL=ON' "$build_dir/CMakeCache.txt"; then
    cmake -S "$root" -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DDOVRIK_TESTS=OFF \
      -DDOVRIK_BENCH=ON >/dev/null
  fi
  cmake --build "$build_dir" -j2 --target "${targets[@]}" >/dev/null
fi

work=$(mktemp -d)
pid=
# Starts a server program (it prints "<url> <token>", then serves until its standard input closes)
# and sets url and token.
start_server() {
  local fifo
  fifo="$work/stdin-$(basename "$1")"
  mkfifo "$fifo"
  "$@" <"$fifo" >"$work/out" &
  pid=$!
  exec 3>"$fifo"
  # Filling a store of 100,000 tasks takes a while.
  for _ in $(seq 6000); do [[ -s $work/out ]] && break; sleep 0.1; done
  read -r url token <"$work/out" || true
  [[ -n ${token:-} ]] || { echo "api_bench: $1 did not start" >&2; exit 1; }
}
stop_server() {
  [[ -n $pid ]] || return 0
  exec 3>&-
  wait "$pid" 2>/dev/null || true
  pid=
  rm -f "$work/out"
}
cleanup() {
  stop_server
  rm -rf "$work"
}
trap cleanup EXIT

# The server's processor time so far, in clock ticks (user and system).
cpu_ticks() { awk '{print $14 + $15}' "/proc/$pid/stat"; }
ticks_per_second=$(getconf CLK_TCK)

# Also the server's processor time per request, which other load on the machine changes less
# than the latencies.
run() {
  local name=$1 path=$2
  shift 2
  local out ticks
  ticks=$(cpu_ticks)
  out=$(wrk --latency -t"$threads" -c"$connections" -d"${duration}s" "$@" "$url$path")
  ticks=$(($(cpu_ticks) - ticks))
  local rps p50 p99 requests
  rps=$(awk '/^Requests\/sec/ {print $2}' <<<"$out")
  p50=$(awk '$1 == "50%" {print $2}' <<<"$out")
  p99=$(awk '$1 == "99%" {print $2}' <<<"$out")
  requests=$(awk '/requests in/ {print $1}' <<<"$out")
  printf '%-20s %12s req/s   p50 %-9s p99 %-9s cpu %s ms/req\n' "$name" "$rps" "$p50" "$p99" \
    "$(awk -v t="$ticks" -v hz="$ticks_per_second" -v n="$requests" \
      'BEGIN { printf "%.2f", (n > 0 ? t * 1000 / hz / n : 0) }')"
}
echo "api_bench: $connections connections, $threads threads, ${duration}s per route; load $(cut -d' ' -f1-3 /proc/loadavg)"
start_server "$tools/dovrik_bench_api_server" "$work/dovrik"
run health /api/v1/health
run authenticated /api/v1/bench/ok -H "Authorization: Bearer $token"
stop_server
if ((with_tasks)); then
  echo "api_bench: task list over $tasks stored tasks; load $(cut -d' ' -f1-3 /proc/loadavg)"
  start_server "$tools/dovrik_bench_api_tasks_server" "$tasks"
  auth=(-H "Authorization: Bearer $token")
  run "sort=status" "/api/v1/tasks?sort=status" "${auth[@]}"
  run "sort=status deep" "/api/v1/tasks?sort=status&offset=$((tasks / 2))&limit=100" "${auth[@]}"
  run "sort=progress" "/api/v1/tasks?sort=progress" "${auth[@]}"
  run "sort=size" "/api/v1/tasks?sort=size" "${auth[@]}"
  run "sort=createdAt" "/api/v1/tasks?sort=createdAt" "${auth[@]}"
  run "search" "/api/v1/tasks?q=archive-7" "${auth[@]}"
  stop_server
fi

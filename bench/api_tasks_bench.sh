#!/usr/bin/env bash
# Latency of the task list under wrk on loopback: GET /api/v1/tasks over a real engine and store
# holding 10,000 tasks spread over every status, sorted by status (one count per status, then the
# page) and, for comparison, by creation time, each with keep-alive connections. Prints requests
# per second and the p50 and p99 latencies.
#
# Usage: bench/api_tasks_bench.sh [--duration SECONDS] [--connections N] [--threads N] [--tasks N] [--no-build]
# BUILD_DIR names a build folder to take the program from (default build/release, configured with
# DOVRIK_BENCH=ON); with --no-build the program must already be there.
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
duration=10
connections=16
threads=2
tasks=10000
build=1
while (($#)); do
  case $1 in
    --duration) duration=${2:?}; shift 2 ;;
    --connections) connections=${2:?}; shift 2 ;;
    --threads) threads=${2:?}; shift 2 ;;
    --tasks) tasks=${2:?}; shift 2 ;;
    --no-build) build=0; shift ;;
    -h|--help) sed -n '7,9p' "$0" | sed 's/^# \{0,1\}//' >&2; exit 2 ;;
    *) echo "api_tasks_bench: unknown argument $1" >&2; exit 2 ;;
  esac
done
command -v wrk >/dev/null || { echo "api_tasks_bench: wrk not found (scripts/setup installs it)" >&2; exit 1; }

build_dir=${BUILD_DIR:-$root/build/release}
program="$build_dir/bench/tools/dovrik_bench_api_tasks_server"
if ((build)); then
  export CCACHE_BASEDIR="$root"
  if [[ ! -f $build_dir/build.ninja ]] || ! grep -q '^DOVRIK_BENCH:BOOL=ON' "$build_dir/CMakeCache.txt"; then
    cmake -S "$root" -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DDOVRIK_TESTS=OFF \
      -DDOVRIK_BENCH=ON >/dev/null
  fi
  cmake --build "$build_dir" -j2 --target dovrik_bench_api_tasks_server >/dev/null
fi

work=$(mktemp -d)
fifo="$work/stdin"
mkfifo "$fifo"
"$program" "$tasks" <"$fifo" >"$work/out" &
pid=$!
exec 3>"$fifo"  # the server runs until this closes
cleanup() {
  exec 3>&-
  wait "$pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
for _ in $(seq 600); do [[ -s $work/out ]] && break; sleep 0.1; done
read -r url token <"$work/out"
[[ -n ${token:-} ]] || { echo "api_tasks_bench: the server did not start" >&2; exit 1; }

run() {
  local name=$1 path=$2
  local out
  out=$(wrk --latency -t"$threads" -c"$connections" -d"${duration}s" \
    -H "Authorization: Bearer $token" "$url$path")
  local rps p50 p99
  rps=$(awk '/^Requests\/sec/ {print $2}' <<<"$out")
  p50=$(awk '$1 == "50%" {print $2}' <<<"$out")
  p99=$(awk '$1 == "99%" {print $2}' <<<"$out")
  printf '%-22s %10s req/s   p50 %-9s p99 %s\n' "$name" "$rps" "$p50" "$p99"
}
echo "api_tasks_bench: $tasks tasks, $connections connections, $threads threads, ${duration}s per query"
run "sort=status" "/api/v1/tasks?sort=status"
run "sort=status offset" "/api/v1/tasks?sort=status&offset=5000&limit=100"
run "sort=createdAt" "/api/v1/tasks?sort=createdAt"

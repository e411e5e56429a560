#!/usr/bin/env bash
# Requests per second and latency of the API server under wrk on loopback: the public health route
# and an authenticated route (bearer token checked on every request), each with keep-alive
# connections.
#
# Usage: bench/api_bench.sh [--duration SECONDS] [--connections N] [--threads N] [--no-build]
# BUILD_DIR names a build folder to take the program from (default build/release, configured with
# DOVRIK_BENCH=ON); with --no-build the program must already be there.
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
duration=10
connections=32
threads=2
build=1
while (($#)); do
  case $1 in
    --duration) duration=${2:?}; shift 2 ;;
    --connections) connections=${2:?}; shift 2 ;;
    --threads) threads=${2:?}; shift 2 ;;
    --no-build) build=0; shift ;;
    -h|--help) sed -n '6,8p' "$0" | sed 's/^# \{0,1\}//' >&2; exit 2 ;;
    *) echo "api_bench: unknown argument $1" >&2; exit 2 ;;
  esac
done
command -v wrk >/dev/null || { echo "api_bench: wrk not found (scripts/setup installs it)" >&2; exit 1; }

build_dir=${BUILD_DIR:-$root/build/release}
program="$build_dir/bench/tools/dovrik_bench_api_server"
if ((build)); then
  export CCACHE_BASEDIR="$root"
  if [[ ! -f $build_dir/build.ninja ]] || ! grep -q '^DOVRIK_BENCH:BOOL=ON' "$build_dir/CMakeCache.txt"; then
    cmake -S "$root" -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DDOVRIK_TESTS=OFF \
      -DDOVRIK_BENCH=ON >/dev/null
  fi
  cmake --build "$build_dir" -j2 --target dovrik_bench_api_server >/dev/null
fi

home=$(mktemp -d)
fifo="$home/stdin"
mkfifo "$fifo"
"$program" "$home/dovrik" <"$fifo" >"$home/out" &
pid=$!
exec 3>"$fifo"  # the server runs until this closes
cleanup() {
  exec 3>&-
  wait "$pid" 2>/dev/null || true
  rm -rf "$home"
}
trap cleanup EXIT
for _ in $(seq 100); do [[ -s $home/out ]] && break; sleep 0.1; done
read -r url token <"$home/out"
[[ -n ${token:-} ]] || { echo "api_bench: the server did not start" >&2; exit 1; }

run() {
  local name=$1 path=$2
  shift 2
  local out
  out=$(wrk --latency -t"$threads" -c"$connections" -d"${duration}s" "$@" "$url$path")
  local rps p99
  rps=$(awk '/^Requests\/sec/ {print $2}' <<<"$out")
  p99=$(awk '$1 == "99%" {print $2}' <<<"$out")
  printf '%-14s %12s req/s   p99 %s\n' "$name" "$rps" "$p99"
}
echo "api_bench: $connections connections, $threads threads, ${duration}s per route"
run health /api/v1/health
run authenticated /api/v1/bench/ok -H "Authorization: Bearer $token"

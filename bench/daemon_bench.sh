#!/usr/bin/env bash
# Time of the daemon from its start to "ready" (its health route answers) and from SIGTERM to its
# exit, with an empty database and with --tasks tasks in it (completed, failed and paused; none
# starts). Prints the median of --runs runs each and the ratio of the full to the empty case.
#
# Usage: bench/daemon_bench.sh [--tasks N] [--runs N] [--no-build]
# BUILD_DIR names a build folder to take the programs from (default build/release, configured with
# DOVRIK_BENCH=ON); with --no-build the programs must already be there.
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
tasks=10000
runs=5
build=1
while (($#)); do
  case $1 in
    --tasks) tasks=${2:?}; shift 2 ;;
    --runs) runs=${2:?}; shift 2 ;;
    --no-build) build=0; shift ;;
    -h|--help) sed -n '6,8p' "$0" | sed 's/^# \{0,1\}//' >&2; exit 2 ;;
    *) echo "daemon_bench: unknown argument $1" >&2; exit 2 ;;
  esac
done
command -v curl >/dev/null || { echo "daemon_bench: curl not found" >&2; exit 1; }

build_dir=${BUILD_DIR:-$root/build/release}
dovrik="$build_dir/src/cmd/dovrik/dovrik"
fill="$build_dir/bench/tools/dovrik_bench_daemon_fill"
if ((build)); then
  export CCACHE_BASEDIR="$root"
  if [[ ! -f $build_dir/build.ninja ]] || ! grep -q '^DOVRIK_BENCH:BOOL=ON' "$build_dir/CMakeCache.txt"; then
    cmake -S "$root" -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DDOVRIK_TESTS=OFF \
      -DDOVRIK_BENCH=ON >/dev/null
  fi
  cmake --build "$build_dir" -j2 --target dovrik dovrik_bench_daemon_fill >/dev/null
fi

work=$(mktemp -d)
pid=""
cleanup() {
  if [[ -n $pid ]]; then kill -KILL "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

now_ms() { echo $(( $(date +%s%N) / 1000000 )); }

# A home with settings that keep every check on loopback, filled with n tasks.
make_home() {
  local home=$1 n=$2
  mkdir -p "$home/config" "$home/data"
  printf '{"network": {"proxy": {"mode": "none"}}}\n' >"$home/config/settings.json"
  if ((n > 0)); then "$fill" "$home/data/dovrik.db" "$n"; fi
}

# One run: prints "<ms to ready> <ms from SIGTERM to exit>".
one_run() {
  local home=$1 port
  port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
  local t0 t1 t2
  t0=$(now_ms)
  "$dovrik" --home "$home" daemon --port "$port" >/dev/null 2>&1 &
  pid=$!
  until curl -fs --noproxy '*' "http://127.0.0.1:$port/api/v1/health" >/dev/null 2>&1; do
    kill -0 "$pid" 2>/dev/null || { echo "daemon_bench: the daemon ended early" >&2; exit 1; }
    sleep 0.005
  done
  t1=$(now_ms)
  kill -TERM "$pid"
  wait "$pid" || { echo "daemon_bench: the daemon stopped with status $?" >&2; exit 1; }
  t2=$(now_ms)
  pid=""
  echo "$((t1 - t0)) $((t2 - t1))"
}

median() { sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }

measure() {
  local name=$1 n=$2 home="$work/$1"
  make_home "$home" "$n"
  one_run "$home" >/dev/null  # the first start migrates the database and makes the keys
  local starts=() stops=()
  for _ in $(seq "$runs"); do
    read -r s e < <(one_run "$home")
    starts+=("$s")
    stops+=("$e")
  done
  local ms me
  ms=$(printf '%s\n' "${starts[@]}" | median)
  me=$(printf '%s\n' "${stops[@]}" | median)
  printf '%-14s start to ready %6s ms   SIGTERM to exit %6s ms\n' "$name" "$ms" "$me"
  eval "${name//-/_}_start=$ms; ${name//-/_}_stop=$me"
}

echo "daemon_bench: median of $runs runs"
measure empty 0
measure "tasks-$tasks" "$tasks"
full="tasks_$tasks"
awk -v a="$empty_start" -v b="$(eval echo "\$${full}_start")" -v c="$empty_stop" \
  -v d="$(eval echo "\$${full}_stop")" \
  'BEGIN { printf "ratio %d tasks / empty: start %.2f, stop %.2f\n", '"$tasks"', (a ? b / a : 0), (c ? d / c : 0) }'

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

name=daemon_bench
# shellcheck source=bench/daemon_lib.sh
source "$root/bench/daemon_lib.sh"

now_ms() { echo $(( $(date +%s%N) / 1000000 )); }

# One run: prints "<ms to ready> <ms from SIGTERM to exit>".
one_run() {
  local home=$1
  local t0 t1 t2
  t0=$(now_ms)
  start_daemon "$home"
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

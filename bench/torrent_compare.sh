#!/usr/bin/env bash
# The torrent benchmark: one seeding library session on loopback, and in the same run the torrent
# service downloading the torrent as a task beside a plain library session (default settings)
# downloading the same torrent (bench/torrent_bench.cc). Builds the release program, runs it RUNS
# times and prints the median MiB/s and CPU seconds of each side (CPU of the whole process, the
# seeder's included, for both), then the syncs per commit of the service: fsync, fdatasync, msync
# and sync_file_range calls counted by strace over one more run of the service alone, divided by
# the resume-state saves of that run (each save follows a commit), with the plain session's syncs
# over a run of its own beside them. Last, the service alone downloads LIMITED MiB under a global
# download limit of LIMIT MiB/s, and the rate over the whole transfer is printed beside the limit
# (at most 5 % above it; the start of the transfer counts too, so it falls a little short).
#
# Usage: bench/torrent_compare.sh [--size MIB] [--runs N] [--dir DIR] [--limited MIB]
#                                 [--limit MIBS] [--no-build]
# Defaults: 1024 MiB, 3 runs, DIR /dev/shm (it needs three times the payload free), 256 MiB at
# 16 MiB/s.
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
name=torrent_compare
size=1024
runs=3
dir=/dev/shm
limited=256
limit=16
build=1

usage() {
  sed -n '14,17p' "$0" | sed 's/^# \{0,1\}//' >&2
  exit 2
}
while (($#)); do
  case $1 in
    --size) size=${2:?}; shift 2 ;;
    --runs) runs=${2:?}; shift 2 ;;
    --dir) dir=${2:?}; shift 2 ;;
    --limited) limited=${2:?}; shift 2 ;;
    --limit) limit=${2:?}; shift 2 ;;
    --no-build) build=0; shift ;;
    -h|--help) usage ;;
    *) echo "$name: unknown argument $1" >&2; usage ;;
  esac
done
for n in "$size" "$runs" "$limited" "$limit"; do [[ $n =~ ^[1-9][0-9]*$ ]] || usage; done

# The release program, built with the same configuration as scripts/build-release --bench.
bench="$root/build/release/bench/tools/dovrik_bench_torrent"
if ((build)); then
  export CCACHE_BASEDIR="$root"
  if [[ ! -f $root/build/release/build.ninja ]] ||
     ! grep -q '^DOVRIK_BENCH:BOOL=ON' "$root/build/release/CMakeCache.txt"; then
    cmake -S "$root" -B "$root/build/release" -G Ninja -DCMAKE_BUILD_TYPE=Release \
      -DDOVRIK_TESTS=OFF -DDOVRIK_BENCH=ON >/dev/null
  fi
  if ! out=$(cmake --build "$root/build/release" --target dovrik_bench_torrent 2>&1); then
    echo "$out" >&2
    exit 1
  fi
fi
[[ -x $bench ]] || { echo "$name: $bench is missing (run without --no-build)" >&2; exit 1; }

work=$(mktemp -d "$dir/dovrik-torrent-compare.XXXXXX")
trap 'rm -rf "$work"' EXIT
export TMPDIR=$work

median() {
  sort -g | awk '{v[NR] = $1} END {
    if (NR == 0) { print "-"; exit }
    if (NR % 2) print v[(NR + 1) / 2]; else print (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}

# Lines of the program: "<side> <MiB/s> MiB/s <secs> s cpu <cpu> s state saves <n>".
: >"$work/service" >"$work/plain"
for ((i = 1; i <= runs; i++)); do
  out=$("$bench" "$size" both)
  awk '$1 == "service" {print $2, $7}' <<<"$out" >>"$work/service"
  awk '$1 == "plain" {print $2, $7}' <<<"$out" >>"$work/plain"
  echo "run $i/$runs:" >&2
  echo "$out" >&2
done

printf '%-8s %10s %10s\n' side "MiB/s" "cpu s"
for side in service plain; do
  printf '%-8s %10s %10s\n' "$side" \
    "$(cut -d' ' -f1 "$work/$side" | median)" "$(cut -d' ' -f2 "$work/$side" | median)"
done

"$bench" "$limited" limited "$limit" | grep '^limit'

if ! command -v strace >/dev/null; then
  echo "$name: strace not found (scripts/setup installs it): no sync counts" >&2
  exit 0
fi
syncs() {
  awk '$NF ~ /^(fsync|fdatasync|msync|sync_file_range)$/ {n += $4} END {print n + 0}' "$1"
}
out=$(strace -f -qq -c -e trace=fsync,fdatasync,msync,sync_file_range -o "$work/strace.service" \
  "$bench" "$size" service)
saves=$(awk '$1 == "service" {print $11}' <<<"$out")
service_syncs=$(syncs "$work/strace.service")
strace -f -qq -c -e trace=fsync,fdatasync,msync,sync_file_range -o "$work/strace.plain" \
  "$bench" "$size" plain >/dev/null
plain_syncs=$(syncs "$work/strace.plain")
awk -v s="$service_syncs" -v c="$saves" -v p="$plain_syncs" 'BEGIN {
  printf "service: %d syncs over %d commits, %.2f per commit\n", s, c, (c > 0 ? s / c : 0)
  printf "plain:   %d syncs (it commits nothing)\n", p }'

#!/usr/bin/env bash
# Secure deletion beside shred: a 512 MiB file on the same disk deleted with 1 and 3 overwrite
# passes (a flush per pass) by dovrik and by `shred -n<passes> -u`, in one run. Prints seconds,
# MB/s per pass, our CPU seconds per GiB and pass, and the ratio. Targets: at least 1.5 times
# shred's throughput per pass, under 1 CPU second per GiB and pass.
#
# Usage: bench/secure_delete_compare.sh [--size MiB] [--dir DIR] [--program PATH]
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
size=512
dir=${TMPDIR:-/tmp}
program="$root/build/release/bench/tools/dovrik_bench_secure_delete"
while (($#)); do
  case $1 in
    --size) size=${2:?}; shift 2 ;;
    --dir) dir=${2:?}; shift 2 ;;
    --program) program=${2:?}; shift 2 ;;
    -h|--help) sed -n '2,8p' "$0" | sed 's/^# \{0,1\}//' >&2; exit 2 ;;
    *) echo "secure_delete_compare: unknown argument $1" >&2; exit 2 ;;
  esac
done
if [[ ! -x $program ]]; then
  cmake -S "$root" -B "$root/build/release" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DDOVRIK_TESTS=OFF -DDOVRIK_BENCH=ON >/dev/null
  cmake --build "$root/build/release" --target dovrik_bench_secure_delete >/dev/null
fi
command -v shred >/dev/null || { echo "secure_delete_compare: shred is not installed" >&2; exit 1; }

work=$(mktemp -d "$dir/secure-delete-compare.XXXXXX")
trap 'rm -rf "$work"' EXIT

for passes in 1 3; do
  read -r ours cpu < <("$program" "$work" "$size" "$passes")
  head -c $((size << 20)) /dev/zero >"$work/shred.bin"
  sync "$work/shred.bin"
  start=$(date +%s.%N)
  shred -n"$passes" -u "$work/shred.bin"
  theirs=$(echo "$(date +%s.%N) - $start" | bc -l)
  awk -v p="$passes" -v s="$size" -v o="$ours" -v t="$theirs" -v c="$cpu" 'BEGIN {
    printf "passes %d: dovrik %.2f s (%.0f MB/s per pass, %.2f CPU s per GiB and pass), shred %.2f s (%.0f MB/s per pass), %.2fx\n",
      p, o, s * 1.048576 * p / o, c / (s / 1024.0) / p, t, s * 1.048576 * p / t, t / o }'
done

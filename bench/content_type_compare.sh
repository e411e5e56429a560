#!/usr/bin/env bash
# Content type detection beside `file --mime-type`: builds the release benchmark program, makes the
# corpus of src/organize/testdata/make_corpus.sh (media from ffmpeg, zip-based documents, a
# 20,001-entry zip, compressed streams, a 1 MiB JSON, ...) and prints the median time per file of
# each, their ratio and our slowest files. Targets: a median at most a third of file's, every file
# under 50 ms.
#
# Usage: bench/content_type_compare.sh [--runs N] [--no-build]
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
runs=21
build=1
while (($#)); do
  case $1 in
    --runs) runs=${2:?}; shift 2 ;;
    --no-build) build=0; shift ;;
    -h|--help) sed -n '8p' "$0" | sed 's/^# \{0,1\}//' >&2; exit 2 ;;
    *) echo "content_type_compare: unknown argument $1" >&2; exit 2 ;;
  esac
done

program="$root/build/release/bench/tools/dovrik_bench_content_type"
if ((build)); then
  if [[ ! -f $root/build/release/build.ninja ]] ||
     ! grep -q '^DOVRIK_BENCH:BOOL=ON' "$root/build/release/CMakeCache.txt"; then
    cmake -S "$root" -B "$root/build/release" -G Ninja -DCMAKE_BUILD_TYPE=Release \
      -DDOVRIK_TESTS=OFF -DDOVRIK_BENCH=ON >/dev/null
  fi
  if ! log=$(cmake --build "$root/build/release" --target dovrik_bench_content_type 2>&1); then
    echo "$log" >&2
    exit 1
  fi
fi
[[ -x $program ]] || { echo "content_type_compare: $program is missing" >&2; exit 1; }
command -v file >/dev/null || { echo "content_type_compare: file is not installed" >&2; exit 1; }

work=$(mktemp -d /dev/shm/content-type-compare.XXXXXX)
trap 'rm -rf "$work"' EXIT
sh "$root/src/organize/testdata/make_corpus.sh" "$work"
"$program" "$work" "$runs"

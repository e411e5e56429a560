#!/usr/bin/env bash
# Whole-process comparison of dovrik's archive extraction with GNU tar, Info-ZIP unzip, bsdtar and
# 7-Zip.
#
# Builds the release extraction program, makes SIZE of mixed files (random data, text-like data
# and many small files), packs them as tar.gz, tar.xz, tar.zst, a DEFLATE zip, an AES-256 zip and
# a solid LZMA2 7z, then extracts each archive with every tool that reads it RUNS times, round
# robin, into a fresh folder under /dev/shm (removed between runs; each output is compared with the
# source files once) and prints medians of MB/s (of the unpacked size), CPU seconds (user+sys) and
# peak RSS, the ratio to each format's reference (GNU tar for tar, unzip for the plain zip, dovrik
# on the plain zip for the AES zip, bsdtar for 7z) and the ratio to the peer of the targets
# (bsdtar; 7-Zip for the AES zip and for tar.xz, whose file xz -T0 packs in independent blocks
# that both decode on every core). Targets: at least bsdtar on tar.gz, tar.zst, zip and 7z, at
# least 0.8 of 7-Zip on the AES zip and 0.9 of it on tar.xz; peak RSS at most 32 MiB on zip and
# 64 MiB plus the dictionary on 7z.
#
# Usage: bench/archive_compare.sh [--size SIZE] [--runs N] [--formats LIST] [--no-build]
# SIZE takes head -c's binary suffixes (K, M, G); defaults: 1G, 3 runs, every format. LIST is a
# comma-separated subset of tar.gz,tar.xz,tar.zst,zip,aes.zip,7z (aes.zip's ratio needs zip too).
# A tool that is missing or fails gets a row saying so, and the script ends with status 1 after
# the table.
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
size_arg=1G
runs=3
build=1
formats=tar.gz,tar.xz,tar.zst,zip,aes.zip,7z
while (($#)); do
  case $1 in
    --size) size_arg=${2:?}; shift 2 ;;
    --runs) runs=${2:?}; shift 2 ;;
    --formats) formats=${2:?}; shift 2 ;;
    --no-build) build=0; shift ;;
    -h|--help) sed -n '17,21p' "$0" | sed 's/^# \{0,1\}//' >&2; exit 2 ;;
    *) echo "archive_compare: unknown argument $1" >&2; exit 2 ;;
  esac
done
for format in ${formats//,/ }; do
  case $format in
    tar.gz|tar.xz|tar.zst|zip|aes.zip|7z) ;;
    *) echo "archive_compare: unknown format $format" >&2; exit 2 ;;
  esac
done
if [[ ! $size_arg =~ ^([0-9]+)([KMG]?)$ ]]; then
  echo "archive_compare: bad size $size_arg" >&2
  exit 2
fi
case ${BASH_REMATCH[2]} in
  K) size=$((BASH_REMATCH[1] * 1024)) ;;
  M) size=$((BASH_REMATCH[1] * 1024 * 1024)) ;;
  G) size=$((BASH_REMATCH[1] * 1024 * 1024 * 1024)) ;;
  *) size=${BASH_REMATCH[1]} ;;
esac

extract="$root/build/release/bench/tools/dovrik_bench_archive_extract"
if ((build)); then
  if [[ ! -f $root/build/release/build.ninja ]] ||
     ! grep -q '^DOVRIK_BENCH:BOOL=ON' "$root/build/release/CMakeCache.txt"; then
    cmake -S "$root" -B "$root/build/release" -G Ninja -DCMAKE_BUILD_TYPE=Release \
      -DDOVRIK_TESTS=OFF -DDOVRIK_BENCH=ON >/dev/null
  fi
  if ! log=$(cmake --build "$root/build/release" --target dovrik_bench_archive_extract 2>&1); then
    echo "$log" >&2
    exit 1
  fi
fi
[[ -x $extract ]] || { echo "archive_compare: $extract is missing" >&2; exit 1; }

work=$(mktemp -d /dev/shm/archive-compare.XXXXXX)
password=bench-secret
trap 'rm -rf "$work"' EXIT

# A third random data, a third text-like (compressible), a third small files of 4-64 KiB.
src="$work/src"
mkdir -p "$src/random" "$src/text" "$src/small"
third=$((size / 3))
head -c "$third" /dev/urandom >"$src/random/data.bin"
/usr/bin/python3 - "$src/text/log.txt" "$third" <<'PY'
import random, sys
path, size = sys.argv[1], int(sys.argv[2])
words = [b"download", b"segment", b"archive", b"queue", b"error", b"retry", b"bytes", b"host"]
rng = random.Random(1)
with open(path, "wb") as f:
    written = 0
    while written < size:
        line = b" ".join(rng.choice(words) for _ in range(12)) + b" %d\n" % rng.randrange(10**9)
        f.write(line)
        written += len(line)
PY
small_total=0 i=0
while ((small_total < third)); do
  n=$(((RANDOM % 61 + 4) * 1024))
  head -c "$n" /dev/urandom >"$src/small/f$i"
  small_total=$((small_total + n)) i=$((i + 1))
done
wanted() { [[ ,$formats, == *,$1,* ]]; }
tar -cf "$work/set.tar" -C "$src" .
unpacked=$(stat -c %s "$work/set.tar")
if wanted tar.gz; then gzip -c "$work/set.tar" >"$work/set.tar.gz"; fi
if wanted tar.xz; then xz -T0 -c "$work/set.tar" >"$work/set.tar.xz"; fi
if wanted tar.zst; then zstd -q -T0 -c "$work/set.tar" >"$work/set.tar.zst"; fi
rm -f "$work/set.tar"
if wanted zip; then (cd "$src" && zip -q -r "$work/set.zip" .); fi
if command -v 7zz >/dev/null; then
  if wanted aes.zip; then
    (cd "$src" && 7zz a -tzip -mem=AES256 -p"$password" "$work/set.aes.zip" . >/dev/null)
  fi
  if wanted 7z; then (cd "$src" && 7zz a -t7z -ms=on -m0=lzma2 "$work/set.7z" . >/dev/null); fi
fi

have() {
  case $1 in
    dovrik) return 0 ;;
    gnutar) command -v tar >/dev/null ;;
    bsdtar) command -v bsdtar >/dev/null ;;
    unzip) command -v unzip >/dev/null ;;
    7zz) command -v 7zz >/dev/null ;;
  esac
}
# The tools that read each format; the first one is the reference of the ratio column.
tools_for() {
  case $1 in
    tar.*) echo gnutar dovrik bsdtar 7zz ;;
    zip) echo unzip dovrik bsdtar 7zz ;;
    aes.zip) echo dovrik bsdtar 7zz ;;
    7z) echo bsdtar dovrik 7zz ;;
  esac
}
# 7-Zip unpacks a compressed tar in two steps; the pipe keeps it one process tree. The AES
# archive's password reaches dovrik on its standard input.
run_tool() {  # tool format archive dest
  local tool=$1 format=$2 archive=$3 dest=$4
  mkdir -p "$dest"
  case $tool/$format in
    dovrik/aes.zip) printf '%s\n' "$password" | "$extract" --password-stdin "$archive" "$dest" >/dev/null ;;
    dovrik/*) "$extract" "$archive" "$dest" >/dev/null ;;
    gnutar/*) tar -xf "$archive" -C "$dest" ;;
    bsdtar/aes.zip) bsdtar --passphrase "$password" -xf "$archive" -C "$dest" ;;
    bsdtar/*) bsdtar -xf "$archive" -C "$dest" ;;
    unzip/*) unzip -q "$archive" -d "$dest" ;;
    7zz/tar.*) 7zz x -so "$archive" 2>/dev/null | 7zz x -si -ttar -o"$dest" >/dev/null ;;
    7zz/aes.zip) 7zz x -p"$password" -o"$dest" "$archive" >/dev/null ;;
    7zz/*) 7zz x -o"$dest" "$archive" >/dev/null ;;
  esac
}
export -f run_tool
export extract password

median() { sort -g | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }

tool_version() {
  # The first line only: the tool may end on the closed pipe after it, which is no failure here.
  if command -v "$1" >/dev/null; then "$@" 2>&1 | grep -m1 . || true; else echo "$1 not found"; fi
}
printf 'archive_compare: %s, %d cores, load %s, %s MB unpacked; %s; %s; %s; %s\n' \
  "$(date -u +%FT%TZ)" "$(nproc)" "$(cut -d' ' -f1-3 /proc/loadavg)" \
  "$(awk -v b="$unpacked" 'BEGIN { printf "%.0f", b / 1e6 }')" "$(tool_version tar --version)" \
  "$(tool_version bsdtar --version)" "$(tool_version unzip -v)" "$(tool_version 7zz i)"
printf '%-8s %-8s %10s %10s %12s %10s %10s\n' format tool MB/s cpu_s peak_MiB vs_ref vs_peer
declare -A plain_zip=()
missing_rows=()
# Rows without figures: the table gets the row, the closing verdict the reason.
no_figures() {  # format tool reason
  printf '%-8s %-8s %s\n' "$1" "$2" "$3"
  missing_rows+=("$1 $2: $3")
}
for format in ${formats//,/ }; do
  archive="$work/set.$format"
  if [[ ! -f $archive ]]; then
    no_figures "$format" "-" "skipped: no 7zz to make the archive"
    continue
  fi
  declare -A rate=() failed=()
  reference=""
  tools=()
  for tool in $(tools_for "$format"); do
    if ! have "$tool"; then
      no_figures "$format" "$tool" "skipped: not found"
      continue
    fi
    tools+=("$tool")
    : >"$work/times.$tool"
  done
  # Round robin, one run of every tool per round, so that a change of the machine's load in the
  # middle falls on all of them alike.
  for ((r = 0; r < runs; r++)); do
    for tool in "${tools[@]}"; do
      [[ -z ${failed[$tool]:-} ]] || continue
      dest="$work/out"
      rm -rf "$dest"
      if ! /usr/bin/time -f "%e %U %S %M" -o "$work/time.txt" bash -c 'run_tool "$@"' _ "$tool" \
          "$format" "$archive" "$dest" 2>"$work/stderr"; then
        failed[$tool]="failed: $(grep -v '^Command exited' "$work/stderr" | head -n 2 | paste -sd ' ')"
        continue
      fi
      cat "$work/time.txt" >>"$work/times.$tool"
      if ((r == 0)) && ! diff -r "$src" "$dest" >/dev/null; then
        failed[$tool]="failed: the output differs from the source files"
      fi
    done
  done
  peer=bsdtar
  [[ $format == aes.zip || $format == tar.xz ]] && peer=7zz
  declare -A cpu_of=() rss_of=()
  for tool in "${tools[@]}"; do
    [[ -z ${failed[$tool]:-} ]] || continue
    wall=$(awk '{print $1}' "$work/times.$tool" | median)
    cpu_of[$tool]=$(awk '{print $2 + $3}' "$work/times.$tool" | median)
    rss_of[$tool]=$(awk '{print $4 / 1024}' "$work/times.$tool" | median)
    rate[$tool]=$(awk -v b="$unpacked" -v w="$wall" 'BEGIN {printf "%.1f", (w > 0 ? b / w / 1e6 : 0)}')
    [[ -n $reference ]] || reference=$tool
  done
  [[ $format == zip ]] && plain_zip[dovrik]=${rate[dovrik]:-0}
  base=${rate[$reference]:-0}
  [[ $format == aes.zip ]] && base=${plain_zip[dovrik]:-0}
  for tool in "${tools[@]}"; do
    if [[ -n ${failed[$tool]:-} ]]; then
      no_figures "$format" "$tool" "${failed[$tool]}"
      continue
    fi
    mbs=${rate[$tool]}
    ratio=$(awk -v a="$mbs" -v b="$base" 'BEGIN {if (b > 0) printf "%.2f", a / b; else print "-"}')
    to_peer=$(awk -v a="$mbs" -v b="${rate[$peer]:-0}" \
      'BEGIN {if (b > 0) printf "%.2f", a / b; else print "-"}')
    printf '%-8s %-8s %10s %10.2f %12.1f %10s %10s\n' "$format" "$tool" "$mbs" "${cpu_of[$tool]}" \
      "${rss_of[$tool]}" "$ratio" "$to_peer"
  done
  unset cpu_of rss_of
  unset rate failed
done
if ((${#missing_rows[@]})); then
  printf '\narchive_compare: %d rows without figures:\n' "${#missing_rows[@]}" >&2
  printf '  %s\n' "${missing_rows[@]}" >&2
  exit 1
fi

#!/usr/bin/env bash
# Whole-process comparison of the native segment engine with yt-dlp's own HLS downloader against
# nginx on loopback: a playlist of COUNT segments of SIZE random bytes, downloaded into /dev/shm by
# dovrik at concurrency 4, 16 and 32 and by yt-dlp with -N 4 and -N 16; then the same playlist from
# a location throttled to 4 MiB/s per connection at concurrency 16 against yt-dlp -N 16. Prints wall
# time, MiB/s, CPU seconds (user+sys), CPU seconds per GiB and peak RSS per row, each output
# checked against the segments. Also prints the AES writer and state benchmarks beside
# `openssl speed -decrypt -evp aes-128-cbc`.
#
# Usage: bench/native_compare.sh [--count N] [--size SIZE] [--no-build]
# SIZE takes head -c's binary suffixes (K, M); defaults: 100 segments of 2M.
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
count=100
size=2M
build=1
while (($#)); do
  case $1 in
    --count) count=${2:?}; shift 2 ;;
    --size) size=${2:?}; shift 2 ;;
    --no-build) build=0; shift ;;
    *) sed -n '10,11p' "$0" | sed 's/^# //' >&2; exit 2 ;;
  esac
done

# shellcheck source=bench/loopback_nginx.sh
. "$root/bench/loopback_nginx.sh"
need_loopback_tools native_compare /usr/bin/time python3 yt-dlp

tools="$root/build/release/bench/tools"
if ((build)); then
  # shellcheck source=bench/release_build.sh
  . "$root/bench/release_build.sh"
  build_release_targets "$root" dovrik_bench_native_fetch dovrik_bench_media
fi

make_loopback_work dovrik-native-compare

mkdir -p "$work/www/slow" "$work/logs"
{
  echo "#EXTM3U"; echo "#EXT-X-VERSION:3"; echo "#EXT-X-TARGETDURATION:2"
  for ((i = 0; i < count; i++)); do
    name=$(printf 'seg%05d.ts' "$i")
    head -c "$size" /dev/urandom >"$work/www/$name"
    ln "$work/www/$name" "$work/www/slow/$name"
    echo "#EXTINF:2.0,"; echo "$name"
  done
  echo "#EXT-X-ENDLIST"
} >"$work/www/list.m3u8"
cp "$work/www/list.m3u8" "$work/www/slow/list.m3u8"
cat "$work"/www/seg*.ts | sha256sum | cut -d' ' -f1 >"$work/want"
total=$(cat "$work"/www/seg*.ts | wc -c)

start_loopback_nginx 4 'location /slow/ { limit_rate 4m; sendfile_max_chunk 64k; }'

printf '%-22s %8s %9s %7s %9s %9s  %s\n' row wall_s MiB/s cpu_s cpu_s/GiB rss_MiB check
run() {
  local label=$1 out=$2; shift 2
  rm -rf "$work/out"; mkdir -p "$work/out"
  /usr/bin/time -f '%e %U %S %M' -o "$work/time" "$@" >/dev/null 2>"$work/stderr" || {
    echo "$label failed: $(head -c 300 "$work/stderr")"; return; }
  read -r wall user sys rss <"$work/time"
  local got check
  got=$(sha256sum "$work/out/$out" 2>/dev/null | cut -d' ' -f1 || true)
  check=$([[ $got == "$(cat "$work/want")" ]] && echo ok || echo MISMATCH)
  awk -v l="$label" -v w="$wall" -v u="$user" -v s="$sys" -v r="$rss" -v t="$total" -v c="$check" \
    'BEGIN { cpu = u + s; printf "%-22s %8.2f %9.1f %7.2f %9.2f %9.1f  %s\n", l, w, t / 1048576 / w, cpu, cpu / (t / 1073741824), r / 1024, c }'
}
list="http://127.0.0.1:$port/list.m3u8"
slow="http://127.0.0.1:$port/slow/list.m3u8"
ytdlp=(yt-dlp --no-config --quiet --no-part --hls-prefer-native --fixup never -o "$work/out/y.ts")
for c in 4 16 32; do run "dovrik -c$c" bench.ts "$tools/dovrik_bench_native_fetch" -c "$c" "$list" "$work/out"; done
for n in 4 16; do run "yt-dlp -N $n" y.ts "${ytdlp[@]}" -N "$n" "$list"; done
run "throttled dovrik -c16" bench.ts "$tools/dovrik_bench_native_fetch" -c 16 "$slow" "$work/out"
run "throttled yt-dlp -N16" y.ts "${ytdlp[@]}" -N 16 "$slow"
echo "ideal throttled rate at 16 connections: 64 MiB/s"

"$root/build/release/bench/dovrik_bench_media" 2>/dev/null | grep BM_
openssl speed -decrypt -evp aes-128-cbc -seconds 1 2>/dev/null | tail -1

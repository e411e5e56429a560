#!/usr/bin/env bash
# Whole-process comparison of reading a large HLS media playlist: dovrik's loader and parser,
# `yt-dlp -J` and `ffprobe` on the same playlist from nginx on loopback. The playlist is near the
# 32 MiB load limit (COUNT segments, 380,000 by default); every segment name is served the
# same small ffmpeg-made transport stream, so ffprobe can open the stream it describes. Prints wall
# time, CPU seconds, peak RSS and peak RSS over the playlist's size per row.
#
# Usage: bench/hls_parse_compare.sh [--count N] [--no-build]
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
count=380000
build=1
while (($#)); do
  case $1 in
    --count) count=${2:?}; shift 2 ;;
    --no-build) build=0; shift ;;
    *) sed -n '8p' "$0" | sed 's/^# //' >&2; exit 2 ;;
  esac
done

nginx_bin=$(PATH="$PATH:/usr/sbin:/usr/local/sbin" command -v nginx || true)
for need in "${nginx_bin:-nginx}" /usr/bin/time python3 yt-dlp ffmpeg ffprobe; do
  command -v "$need" >/dev/null || { echo "hls_parse_compare: $need not found" >&2; exit 1; }
done

tools="$root/build/release/bench/tools"
if ((build)); then
  export CCACHE_BASEDIR="$root"
  if [[ ! -f $root/build/release/build.ninja ]] ||
     ! grep -q '^DOVRIK_BENCH:BOOL=ON' "$root/build/release/CMakeCache.txt"; then
    cmake -S "$root" -B "$root/build/release" -G Ninja -DCMAKE_BUILD_TYPE=Release \
      -DDOVRIK_TESTS=OFF -DDOVRIK_BENCH=ON >/dev/null
  fi
  cmake --build "$root/build/release" -j2 --target dovrik_bench_hls_parse >/dev/null
fi

work=$(mktemp -d /dev/shm/dovrik-hls-parse.XXXXXX)
nginx_pid=""
cleanup() {
  if [[ -n $nginx_pid ]]; then kill "$nginx_pid" 2>/dev/null || true; wait "$nginx_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

mkdir -p "$work/www" "$work/logs"
ffmpeg -hide_banner -loglevel error -f lavfi -i testsrc=size=160x120:rate=10:duration=2 \
  -f lavfi -i sine=frequency=440:duration=2 -c:v libx264 -c:a aac -f mpegts "$work/www/one.ts"
python3 - "$work/www/list.m3u8" "$count" <<'PY'
import sys
path, count = sys.argv[1], int(sys.argv[2])
with open(path, "w") as f:
    f.write("#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-TARGETDURATION:2\n#EXT-X-PLAYLIST-TYPE:VOD\n")
    for i in range(count):
        f.write(f"#EXTINF:2.000000,\nmedia/quality_high/stream_segment_{i:08d}.ts?token=abcdef0123456789\n")
    f.write("#EXT-X-ENDLIST\n")
PY
size=$(stat -c %s "$work/www/list.m3u8")

port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
user_line=""
if ((EUID == 0)); then user_line="user root;"; fi
cat >"$work/nginx.conf" <<EOF
daemon off;
worker_processes 2;
$user_line
pid $work/nginx.pid;
error_log $work/logs/error.log warn;
events { worker_connections 256; }
http {
  access_log off;
  client_body_temp_path $work/cb; proxy_temp_path $work/px; fastcgi_temp_path $work/fc;
  uwsgi_temp_path $work/uw; scgi_temp_path $work/sc;
  default_type application/octet-stream;
  types { application/vnd.apple.mpegurl m3u8; video/mp2t ts; }
  server { listen 127.0.0.1:$port; root $work/www; location /media/ { try_files /one.ts =404; } }
}
EOF
"$nginx_bin" -p "$work" -c "$work/nginx.conf" -e "$work/logs/error.log" &
nginx_pid=$!
for _ in $(seq 100); do
  (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && break
  sleep 0.1
done

url="http://127.0.0.1:$port/list.m3u8"
printf 'playlist: %d segments, %.1f MiB\n' "$count" "$(echo "$size / 1048576" | bc -l)"
printf '%-10s %8s %7s %9s %9s  %s\n' row wall_s cpu_s rss_MiB rss/text output
run() {
  local label=$1; shift
  /usr/bin/time -f '%e %U %S %M' -o "$work/time" "$@" >"$work/stdout" 2>"$work/stderr" || {
    echo "$label failed: $(head -c 300 "$work/stderr")"; return; }
  read -r wall user sys rss <"$work/time"
  awk -v l="$label" -v w="$wall" -v u="$user" -v s="$sys" -v r="$rss" -v t="$size" \
    -v o="$(head -c 60 "$work/stdout" | tr '\n' ' ')" \
    'BEGIN { printf "%-10s %8.2f %7.2f %9.1f %9.2f  %s\n", l, w, u + s, r / 1024, r * 1024 / t, o }'
}
run dovrik "$tools/dovrik_bench_hls_parse" "$url"
run yt-dlp yt-dlp --no-config --quiet -J "$url"
run ffprobe ffprobe -v error -show_entries format=duration -of csv=p=0 "$url"

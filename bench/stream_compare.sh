#!/usr/bin/env bash
# Whole-process comparison of reading large stream descriptions from nginx on loopback:
#  - an HLS media playlist near the 32 MiB load limit (380,000 segments by default), read by
#    dovrik's loader and parser, `yt-dlp -J` and `ffprobe`; every segment name is served the same
#    small ffmpeg-made transport stream, so ffprobe can open the stream it describes;
#  - a DASH manifest whose one representation expands to a million numbered segments (the most a
#    period may hold), expanded by dovrik and described by `yt-dlp -J`.
# Prints wall time, CPU seconds, peak RSS and peak RSS over the text's size per row.
#
# Usage: bench/stream_compare.sh [--count N] [--no-build]
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
count=380000
build=1
while (($#)); do
  case $1 in
    --count) count=${2:?}; shift 2 ;;
    --no-build) build=0; shift ;;
    *) sed -n '10p' "$0" | sed 's/^# //' >&2; exit 2 ;;
  esac
done

# shellcheck source=bench/loopback_nginx.sh
. "$root/bench/loopback_nginx.sh"
need_loopback_tools stream_compare /usr/bin/time python3 yt-dlp ffmpeg ffprobe

tools="$root/build/release/bench/tools"
if ((build)); then
  # shellcheck source=bench/release_build.sh
  . "$root/bench/release_build.sh"
  build_release_targets "$root" dovrik_bench_stream_parse
fi

make_loopback_work dovrik-stream-compare

mkdir -p "$work/www"
ffmpeg -hide_banner -loglevel error -f lavfi -i testsrc=size=160x120:rate=10:duration=2 \
  -f lavfi -i sine=frequency=440:duration=2 -c:v libx264 -c:a aac -f mpegts "$work/www/one.ts"
python3 - "$work/www" "$count" <<'PY'
import sys
www, count = sys.argv[1], int(sys.argv[2])
with open(f"{www}/list.m3u8", "w") as f:
    f.write("#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-TARGETDURATION:2\n#EXT-X-PLAYLIST-TYPE:VOD\n")
    for i in range(count):
        f.write(f"#EXTINF:2.000000,\nmedia/quality_high/stream_segment_{i:08d}.ts?token=abcdef0123456789\n")
    f.write("#EXT-X-ENDLIST\n")
# A million 2 s segments: 2,000,000 s.
with open(f"{www}/million.mpd", "w") as f:
    f.write('<?xml version="1.0" encoding="UTF-8"?>\n'
            '<MPD xmlns="urn:mpeg:dash:schema:mpd:2011" type="static" '
            'mediaPresentationDuration="PT2000000S" profiles="urn:mpeg:dash:profile:isoff-live:2011">\n'
            '<Period id="0" start="PT0S"><AdaptationSet contentType="video" mimeType="video/mp4">\n'
            '<SegmentTemplate timescale="1000" duration="2000" startNumber="1" '
            'initialization="init-$RepresentationID$.mp4" media="$RepresentationID$/seg-$Number%07d$.m4s"/>\n'
            '<Representation id="v" bandwidth="5000000" width="1920" height="1080" codecs="avc1.640028"/>\n'
            '</AdaptationSet></Period></MPD>\n')
PY

start_loopback_nginx 2 'location /media/ { try_files /one.ts =404; }'

printf '%-14s %8s %7s %9s %9s  %s\n' row wall_s cpu_s rss_MiB rss/text output
run() {
  local label=$1 text=$2; shift 2
  /usr/bin/time -f '%e %U %S %M' -o "$work/time" "$@" >"$work/stdout" 2>"$work/stderr" || {
    echo "$label failed: $(head -c 300 "$work/stderr")"; return; }
  read -r wall user sys rss <"$work/time"
  awk -v l="$label" -v w="$wall" -v u="$user" -v s="$sys" -v r="$rss" -v t="$(stat -c %s "$text")" \
    -v o="$(head -c 60 "$work/stdout" | tr '\n' ' ')" \
    'BEGIN { printf "%-14s %8.2f %7.2f %9.1f %9.2f  %s\n", l, w, u + s, r / 1024, r * 1024 / t, o }'
}
base="http://127.0.0.1:$port"
printf 'HLS playlist: %d segments, %s bytes\n' "$count" "$(stat -c %s "$work/www/list.m3u8")"
run "hls dovrik" "$work/www/list.m3u8" "$tools/dovrik_bench_stream_parse" hls "$base/list.m3u8"
run "hls yt-dlp -J" "$work/www/list.m3u8" yt-dlp --no-config --quiet -J "$base/list.m3u8"
run "hls ffprobe" "$work/www/list.m3u8" ffprobe -v error -show_entries format=duration -of csv=p=0 "$base/list.m3u8"
echo "DASH manifest: one representation of 1,000,000 segments"
run "dash dovrik" "$work/www/million.mpd" "$tools/dovrik_bench_stream_parse" dash "$base/million.mpd"
run "dash yt-dlp -J" "$work/www/million.mpd" yt-dlp --no-config --quiet -J "$base/million.mpd"

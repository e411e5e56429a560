#!/usr/bin/env bash
# Latency of a media information request for an HLS master playlist served by nginx on loopback
# (three variants of --segments segments each): POST /api/v1/media/info through the API server
# and the media service (the direct native path) beside `yt-dlp -J` on the same address, as a
# whole process. Prints p50 and p99 for each; the target of the information request is a p50 of
# at most 50 ms.
#
# Usage: bench/media_info_compare.sh [--runs N] [--ytdlp-runs N] [--segments N] [--no-build]
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
runs=200
ytdlp_runs=10
segments=300
build=1
while (($#)); do
  case $1 in
    --runs) runs=${2:?}; shift 2 ;;
    --ytdlp-runs) ytdlp_runs=${2:?}; shift 2 ;;
    --segments) segments=${2:?}; shift 2 ;;
    --no-build) build=0; shift ;;
    *) sed -n '8p' "$0" | sed 's/^# //' >&2; exit 2 ;;
  esac
done

# shellcheck source=bench/loopback_nginx.sh
. "$root/bench/loopback_nginx.sh"
need_loopback_tools media_info_compare python3 yt-dlp

tools="$root/build/release/bench/tools"
if ((build)); then
  # shellcheck source=bench/release_build.sh
  . "$root/bench/release_build.sh"
  build_release_targets "$root" dovrik_bench_media_info
fi

make_loopback_work dovrik-media-info

mkdir -p "$work/www/hls"
python3 - "$work/www/hls" "$segments" <<'PY'
import sys
folder, count = sys.argv[1], int(sys.argv[2])
variants = [(640, 360, 800000), (1280, 720, 2500000), (1920, 1080, 5000000)]
with open(f"{folder}/master.m3u8", "w") as f:
    f.write("#EXTM3U\n#EXT-X-VERSION:3\n")
    for w, h, bw in variants:
        f.write(f'#EXT-X-STREAM-INF:BANDWIDTH={bw},RESOLUTION={w}x{h},CODECS="avc1.64001f,mp4a.40.2"\n{h}p.m3u8\n')
for w, h, bw in variants:
    with open(f"{folder}/{h}p.m3u8", "w") as f:
        f.write("#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-TARGETDURATION:4\n#EXT-X-PLAYLIST-TYPE:VOD\n")
        for i in range(count):
            f.write(f"#EXTINF:4.000000,\n{h}p/segment_{i:05d}.ts\n")
        f.write("#EXT-X-ENDLIST\n")
PY

start_loopback_nginx 1 ''

url="http://127.0.0.1:$port/hls/master.m3u8"
echo "media_info_compare: $url (3 variants of $segments segments)"
"$tools/dovrik_bench_media_info" "$url" "$runs" "$ytdlp_runs"

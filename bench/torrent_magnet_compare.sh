#!/usr/bin/env bash
# Magnets against .torrent files from another BitTorrent implementation: rTorrent (Debian's
# rtorrent) seeds a payload of random bytes on 127.0.0.2, announced through opentracker on
# 127.0.0.1, and in the same run the torrent service (as a task, bench/torrent_bench.cc) and
# aria2c each download it from there twice, once from the .torrent and once from a magnet that
# names only the info hash and the tracker, finding the seeder through the tracker only, with
# DHT, local discovery and peer exchange off on every side, over TCP. A fresh seeder serves every
# download. Each download runs RUNS times; the table gives the medians of the wall time (the
# service: its task's run; aria2c: its whole process) and the magnet's time less the .torrent's,
# which is what fetching the metadata costs each side. An aria2c download that does not complete
# within two minutes is counted, not timed.
#
# Usage: bench/torrent_magnet_compare.sh [--size MIB] [--runs N] [--dir DIR] [--no-build]
# Defaults: 64 MiB, 3 runs, DIR /dev/shm (it needs twice the payload free).
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
name=torrent_magnet_compare
size=64
runs=3
dir=/dev/shm
build=1
aria2c_bound=120

usage() {
  sed -n '12,13p' "$0" | sed 's/^# \{0,1\}//' >&2
  exit 2
}
while (($#)); do
  case $1 in
    --size) size=${2:?}; shift 2 ;;
    --runs) runs=${2:?}; shift 2 ;;
    --dir) dir=${2:?}; shift 2 ;;
    --no-build) build=0; shift ;;
    -h|--help) usage ;;
    *) echo "$name: unknown argument $1" >&2; usage ;;
  esac
done
for n in "$size" "$runs"; do [[ $n =~ ^[1-9][0-9]*$ ]] || usage; done

# TORRENT_BENCH names another build's program (then nothing is built).
source "$root/bench/torrent_bench_lib.sh"
if [[ -n ${TORRENT_BENCH:-} ]]; then bench=$TORRENT_BENCH; else torrent_bench_program "$root" "$name" "$build"; fi
for tool in rtorrent opentracker aria2c curl python3; do
  command -v "$tool" >/dev/null || { echo "$name: $tool not found (scripts/setup installs it)" >&2; exit 1; }
done

torrent_bench_work "$dir" magnet-compare
urlencode() { python3 -c 'import sys, urllib.parse; print(urllib.parse.quote(sys.argv[1], safe=""))' "$1"; }

tracker_port=$(free_port)
announce="http://127.0.0.1:$tracker_port/announce"
hash=$("$bench" make "$work" "$size" "$announce")
magnet="magnet:?xt=urn:btih:$hash&tr=$(urlencode "$announce")"
hash_param=$(python3 -c 'import sys; h = sys.argv[1]; print("".join("%" + h[i:i + 2] for i in range(0, 40, 2)))' "$hash")

start_tracker "$hash" "$tracker_port"

# One peer port for every seeder started: the tracker keeps naming a stopped one for a while.
peer_port=$(free_port)
# Starts rTorrent seeding the payload (it checks the files first) and waits until the tracker
# counts it as a seeder.
start_seeder() {
  rm -rf "$work/rtorrent"
  mkdir -p "$work/rtorrent"
  rtorrent -n -o system.daemon.set=true -o session.path.set="$work/rtorrent" \
    -o directory.default.set="$work/seed" -o network.port_range.set="$peer_port-$peer_port" \
    -o network.port_random.set=no -o network.bind_address.set=127.0.0.2 \
    -o network.local_address.set=127.0.0.2 -o dht.mode.set=disable -o protocol.pex.set=no \
    -o trackers.use_udp.set=no "$work/x.torrent" >"$work/rtorrent.log" 2>&1 &
  pids+=($!)
  for ((w = 0; w < 1200; w++)); do
    curl -s "http://127.0.0.1:$tracker_port/scrape?info_hash=$hash_param" | grep -q '8:completei1e' &&
      return 0
    kill -0 "${pids[-1]}" 2>/dev/null || break
    sleep 0.1
  done
  echo "$name: rTorrent did not start seeding through the tracker" >&2
  cat "$work/rtorrent.log" >&2
  exit 1
}

run_side() {
  local side=$1 source=$2 secs
  rm -rf "$work"/got-* "$work"/data-*
  if [[ $side == aria2c ]]; then
    mkdir -p "$work/got-aria2c"
    local t0 t1 what="$work/x.torrent"
    [[ $source == magnet ]] && what=$magnet
    t0=$(date +%s.%N)
    # Bounded: aria2c 1.36 against rTorrent was seen to send its bitfield again in the middle of
    # a transfer, be dropped by rTorrent and wait for the tracker's next interval.
    if ! timeout "$aria2c_bound" aria2c --dir="$work/got-aria2c" --enable-dht=false \
      --enable-dht6=false --bt-enable-lpd=false --enable-peer-exchange=false --seed-time=0 \
      --file-allocation=none --summary-interval=0 --bt-save-metadata=false \
      --console-log-level=warn --quiet=true "$what" >/dev/null ||
      ! cmp -s "$work/seed/payload.bin" "$work/got-aria2c/payload.bin"; then
      echo "  aria2c $source: did not complete within $aria2c_bound s" >&2
      echo "failed" >>"$work/fails.aria2c.$source"
      return 0
    fi
    t1=$(date +%s.%N)
    secs=$(awk -v a="$t0" -v b="$t1" 'BEGIN {printf "%.2f", b - a}')
    echo "  aria2c $source $secs s" >&2
  else
    local out
    if [[ $source == magnet ]]; then
      out=$(TORRENT_BENCH_MAGNET=$magnet "$bench" get "$work" service 0 tcp)
    else
      out=$("$bench" get "$work" service 0 tcp)
    fi
    echo "  $source: $out" >&2
    secs=$(awk '{print $5}' <<<"$out")
  fi
  cmp -s "$work/seed/payload.bin" "$work/got-$side/payload.bin" ||
    { echo "$name: $side from the $source: the payload differs" >&2; exit 1; }
  echo "$secs" >>"$work/rows.$side.$source"
}

echo "load before: $(cut -d' ' -f1-3 /proc/loadavg)"
for ((i = 1; i <= runs; i++)); do
  echo "run $i/$runs" >&2
  for side in service aria2c; do
    for source in torrent magnet; do
      start_seeder
      run_side "$side" "$source"
      kill "${pids[-1]}"
      wait "${pids[-1]}" 2>/dev/null || true
      unset 'pids[-1]'
    done
  done
done

col() { if [[ -f $1 ]]; then median <"$1"; else echo -; fi; }
printf '\n%-8s %12s %12s %14s\n' side ".torrent s" "magnet s" "magnet extra s"
for side in service aria2c; do
  t=$(col "$work/rows.$side.torrent")
  m=$(col "$work/rows.$side.magnet")
  extra=-
  [[ $t != - && $m != - ]] && extra=$(awk -v t="$t" -v m="$m" 'BEGIN {printf "%.2f", m - t}')
  printf '%-8s %12s %12s %14s\n' "$side" "$t" "$m" "$extra"
  for source in torrent magnet; do
    [[ -f $work/fails.$side.$source ]] &&
      echo "  $side from the $source: $(wc -l <"$work/fails.$side.$source") of $runs runs did not complete"
  done
done
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"

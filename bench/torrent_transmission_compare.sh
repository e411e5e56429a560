#!/usr/bin/env bash
# Downloads from another BitTorrent implementation: Transmission (Debian's transmission-daemon)
# seeds a payload of random bytes on 127.0.0.2, announced through opentracker on 127.0.0.1, and in
# the same run the torrent service (as a task, bench/torrent_bench.cc) and aria2c each download it
# from there, finding the seeder through the tracker only, with DHT, local discovery and peer
# exchange off on every side. Two seeders in turn: with its uTP off (TCP only), then with its uTP
# on; the service uses uTP only where the seeder takes it, aria2c speaks TCP only. Each side runs
# RUNS times; the table gives the medians of the transfer's wall time (aria2c: its whole process)
# and MiB/s, then the service's time against aria2c's with uTP off and against its own with uTP
# off.
#
# Usage: bench/torrent_transmission_compare.sh [--size MIB] [--runs N] [--dir DIR] [--no-build]
# Defaults: 128 MiB, 1 run, DIR /dev/shm (it needs twice the payload free).
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
name=torrent_transmission_compare
size=128
runs=1
dir=/dev/shm
build=1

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
for tool in transmission-daemon opentracker aria2c curl; do
  command -v "$tool" >/dev/null || { echo "$name: $tool not found (scripts/setup installs it)" >&2; exit 1; }
done

torrent_bench_work "$dir" transmission-compare

tracker_port=$(free_port)
hash=$("$bench" make "$work" "$size" "http://127.0.0.1:$tracker_port/announce")

start_tracker "$hash" "$tracker_port"

# One peer port for every seeder started: the tracker keeps naming a stopped one for a while,
# and a client that keeps one address per host would lose a new port to the stale one.
rpc_port=
peer_port=$(free_port)
rpc() {
  local sid
  sid=$(curl -s -D - -o /dev/null "http://127.0.0.1:$rpc_port/transmission/rpc" |
    awk 'tolower($1) == "x-transmission-session-id:" {print $2}' | tr -d '\r')
  curl -s -H "X-Transmission-Session-Id: $sid" -d "$1" "http://127.0.0.1:$rpc_port/transmission/rpc"
}
# Starts Transmission seeding the payload with uTP on or off and waits until it seeds.
start_seeder() {
  local utp=$1
  rpc_port=$(free_port)
  rm -rf "$work/transmission"
  mkdir -p "$work/transmission"
  transmission-daemon -f -g "$work/transmission" -w "$work/seed" -p "$rpc_port" -r 127.0.0.1 -T \
    -P "$peer_port" -i 127.0.0.2 -O -Y -M -GSR "--$utp" --no-incomplete-dir \
    >"$work/transmission.log" 2>&1 &
  pids+=($!)
  local meta
  meta=$(base64 -w0 "$work/x.torrent")
  for ((w = 0; w < 300; w++)); do
    rpc "{\"method\":\"torrent-add\",\"arguments\":{\"metainfo\":\"$meta\"}}" 2>/dev/null |
      grep -q '"result":"success"' && break
    sleep 0.1
  done
  # Seeding, and known to the tracker: a client that announces first learns of no seeder.
  for ((w = 0; w < 1200; w++)); do
    rpc '{"method":"torrent-get","arguments":{"fields":["status","trackerStats"]}}' |
      grep '"status":6' | grep -q '"lastAnnounceSucceeded":true' && return 0
    sleep 0.1
  done
  echo "$name: Transmission did not start seeding through the tracker" >&2
  exit 1
}

gib=$(awk -v m="$size" 'BEGIN {print m / 1024}')
run_side() {
  local mode=$1 side=$2 out secs
  rm -rf "$work"/got-* "$work"/data-*
  if [[ $side == aria2c ]]; then
    mkdir -p "$work/got-aria2c"
    local t0 t1
    echo "  aria2c" >&2
    t0=$(date +%s.%N)
    aria2c --dir="$work/got-aria2c" --enable-dht=false --enable-dht6=false --bt-enable-lpd=false \
      --enable-peer-exchange=false --seed-time=0 --file-allocation=none --summary-interval=0 \
      --console-log-level=warn --quiet=true "$work/x.torrent" >/dev/null
    t1=$(date +%s.%N)
    secs=$(awk -v a="$t0" -v b="$t1" 'BEGIN {printf "%.2f", b - a}')
    echo "  aria2c $secs s" >&2
  else
    out=$("$bench" get "$work" service 0 "$mode")
    echo "  $out" >&2
    secs=$(awk '{print $5}' <<<"$out")
  fi
  cmp -s "$work/seed/payload.bin" "$work/got-$side/payload.bin" ||
    { echo "$name: $side over $mode: the payload differs" >&2; exit 1; }
  awk -v m="$size" -v s="$secs" 'BEGIN {printf "%.1f %.2f\n", m / s, s}' >>"$work/rows.$mode.$side"
}

echo "load before: $(cut -d' ' -f1-3 /proc/loadavg)"
# A fresh seeder for every download: Transmission that served one client to the end was seen to
# leave the next one choked for minutes, which would measure the seeder, not the client.
for mode in tcp utp; do
  sides=service
  [[ $mode == tcp ]] && sides+=" aria2c"
  for ((i = 1; i <= runs; i++)); do
    echo "seeder uTP $([[ $mode == tcp ]] && echo off || echo on), run $i/$runs" >&2
    for side in $sides; do
      start_seeder "$([[ $mode == tcp ]] && echo no-utp || echo utp)"
      run_side "$mode" "$side"
      kill "${pids[-1]}"
      wait "${pids[-1]}" 2>/dev/null || true
      unset 'pids[-1]'
    done
  done
done

col() { cut -d' ' -f"$1" "$2" | median; }
printf '\n%-8s %-8s %9s %9s\n' "seeder" side "MiB/s" "wall s"
for mode in tcp utp; do
  for side in service aria2c; do
    f="$work/rows.$mode.$side"
    [[ -f $f ]] || continue
    printf '%-8s %-8s %9s %9s\n' "$([[ $mode == tcp ]] && echo "uTP off" || echo "uTP on")" \
      "$side" "$(col 1 "$f")" "$(col 2 "$f")"
  done
done
echo
awk -v s="$(col 2 "$work/rows.tcp.service")" -v a="$(col 2 "$work/rows.tcp.aria2c")" \
  -v u="$(col 2 "$work/rows.utp.service")" 'BEGIN {
  printf "uTP off: service time / aria2c time %.2fx (target 1.2x at most)\n", s / a
  printf "uTP on:  service time / its time with uTP off %.2fx (target 1.00x at most)\n", u / s }'
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"

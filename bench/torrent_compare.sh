#!/usr/bin/env bash
# The torrent benchmark (bench/torrent_bench.cc): one library session seeds a payload on loopback,
# and in the same run, each in a process of its own, the torrent service (as a task), a plain
# library session with default settings and aria2c download it from that seeder, with DHT, local
# discovery and peer exchange off on every side. Three seeders in turn: taking TCP only, uTP only
# and both (the default mix, where the library's side picks); aria2c speaks TCP only, so it has no
# uTP row. Each side runs RUNS times; the table gives the medians of the wall time of the transfer
# (aria2c: its whole process), MiB/s, CPU seconds per GiB and the peak resident size of the
# downloading process, then the service's ratios to the other two in each mode.
#
# Then the service alone downloads LIMITED MiB under a global download limit of LIMIT MiB/s over
# each transport, and the rate over the whole transfer is printed beside the limit; last, the
# syncs per commit: fsync, fdatasync, msync and sync_file_range calls counted by strace over one
# TCP run of the service, divided by its resume-state saves (each save follows a commit), with the
# plain session's count beside them. The load average is printed before and after: the figures of
# one run are comparable with each other, not with another run's on a busy machine.
#
# Usage: bench/torrent_compare.sh [--size MIB] [--runs N] [--dir DIR] [--limited MIB]
#                                 [--limit MIBS] [--modes "tcp utp mix"] [--no-build]
# Defaults: 1024 MiB, 3 runs, DIR /dev/shm (it needs twice the payload free), 256 MiB at 16 MiB/s.
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
name=torrent_compare
size=1024
runs=3
dir=/dev/shm
limited=256
limit=16
modes="tcp utp mix"
build=1

usage() {
  sed -n '18,20p' "$0" | sed 's/^# \{0,1\}//' >&2
  exit 2
}
while (($#)); do
  case $1 in
    --size) size=${2:?}; shift 2 ;;
    --runs) runs=${2:?}; shift 2 ;;
    --dir) dir=${2:?}; shift 2 ;;
    --limited) limited=${2:?}; shift 2 ;;
    --limit) limit=${2:?}; shift 2 ;;
    --modes) modes=${2:?}; shift 2 ;;
    --no-build) build=0; shift ;;
    -h|--help) usage ;;
    *) echo "$name: unknown argument $1" >&2; usage ;;
  esac
done
for n in "$size" "$runs" "$limited" "$limit"; do [[ $n =~ ^[1-9][0-9]*$ ]] || usage; done
for m in $modes; do [[ $m =~ ^(tcp|utp|mix)$ ]] || usage; done

# The release program, built with the same configuration as scripts/build-release --bench.
source "$root/bench/torrent_bench_lib.sh"
torrent_bench_program "$root" "$name" "$build"
aria2=$(command -v aria2c || true)
[[ -n $aria2 ]] || echo "$name: aria2c not found (scripts/setup installs it): no aria2c rows" >&2
timer=/usr/bin/time
[[ -x $timer ]] || { echo "$name: $timer not found (scripts/setup installs it)" >&2; exit 1; }

work=$(mktemp -d "$dir/dovrik-torrent-compare.XXXXXX")
full=$work
seeder_pid=
stop_seeder() {
  if [[ -n $seeder_pid ]]; then
    kill "$seeder_pid" 2>/dev/null || true
    wait "$seeder_pid" 2>/dev/null || true
    seeder_pid=
  fi
}
trap 'stop_seeder; rm -rf "$full"' EXIT
export TMPDIR=$work

median() {
  sort -g | awk '{v[NR] = $1} END {
    if (NR == 0) { print "-"; exit }
    if (NR % 2) print v[(NR + 1) / 2]; else print (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}

# Starts a seeder taking the given transports; sets seeder_port and tracker_port.
start_seeder() {
  : >"$work/seeder.out"
  "$bench" seed "$work" "$1" >"$work/seeder.out" &
  seeder_pid=$!
  for ((w = 0; w < 600; w++)); do
    if read -r _ seeder_port _ tracker_port <"$work/seeder.out" 2>/dev/null &&
       [[ -n ${tracker_port:-} ]]; then
      return 0
    fi
    kill -0 "$seeder_pid" 2>/dev/null || break
    sleep 0.1
  done
  echo "$name: the seeder did not start" >&2
  exit 1
}

# One download; appends "<MiB/s> <secs> <cpu s per GiB> <rss MiB> <saves>" to $work/rows.<mode>.<side>.
gib=$(awk -v m="$size" 'BEGIN {print m / 1024}')
run_side() {
  local mode=$1 side=$2 line
  rm -rf "$work"/got-* "$work"/data-*
  if [[ $side == aria2c ]]; then
    mkdir -p "$work/got-aria2c"
    "$timer" -f '%e %U %S %M' -o "$work/time" "$aria2" --dir="$work/got-aria2c" \
      --bt-tracker="http://127.0.0.1:$tracker_port/announce" --enable-dht=false \
      --enable-dht6=false --bt-enable-lpd=false --enable-peer-exchange=false --seed-time=0 \
      --file-allocation=none --summary-interval=0 --console-log-level=warn --quiet=true \
      "$work/x.torrent" >/dev/null
    line=$(awk -v m="$size" -v g="$gib" '{printf "%.1f %.2f %.2f %.0f 0\n", m / $1, $1,
      ($2 + $3) / g, $4 / 1024}' "$work/time")
  else
    local out
    out=$("$bench" get "$work" "$side" "$seeder_port" "$mode")
    echo "  $out" >&2
    line=$(awk -v g="$gib" '{printf "%s %s %.2f %s %s\n", $3, $5, $8 / g, $11, $14}' <<<"$out")
  fi
  echo "$line" >>"$work/rows.$mode.$side"
}

echo "load before: $(cut -d' ' -f1-3 /proc/loadavg)"
"$bench" make "$full" "$size"
for mode in $modes; do
  start_seeder "$mode"
  sides="service plain"
  [[ -n $aria2 && $mode != utp ]] && sides+=" aria2c"
  for ((i = 1; i <= runs; i++)); do
    echo "$mode run $i/$runs" >&2
    for side in $sides; do run_side "$mode" "$side"; done
  done
  stop_seeder
done
rm -rf "$work"/got-* "$work"/data-*

col() { cut -d' ' -f"$1" "$2" | median; }
printf '\n%-5s %-8s %9s %9s %11s %9s\n' mode side "MiB/s" "wall s" "cpu s/GiB" "rss MiB"
for mode in $modes; do
  for side in service plain aria2c; do
    f="$work/rows.$mode.$side"
    [[ -f $f ]] || continue
    printf '%-5s %-8s %9s %9s %11s %9s\n' "$mode" "$side" "$(col 1 "$f")" "$(col 2 "$f")" \
      "$(col 3 "$f")" "$(col 4 "$f")"
  done
done
echo
for mode in $modes; do
  for peer in plain aria2c; do
    f="$work/rows.$mode.$peer"
    [[ -f $f ]] || continue
    awk -v m="$mode" -v p="$peer" -v sr="$(col 1 "$work/rows.$mode.service")" \
      -v sc="$(col 3 "$work/rows.$mode.service")" -v pr="$(col 1 "$f")" -v pc="$(col 3 "$f")" \
      'BEGIN { printf "%-5s service / %-7s rate %.2fx  cpu per GiB %.2fx\n", m, p, sr / pr, sc / pc }'
  done
done
if [[ -f $work/rows.mix.service && -f $work/rows.tcp.aria2c ]]; then
  awk -v a="$(col 1 "$work/rows.mix.service")" -v b="$(col 1 "$work/rows.tcp.aria2c")" \
    'BEGIN { printf "mix   service / tcp aria2c rate %.2fx\n", a / b }'
fi

echo
# The limited runs download a payload of their own, LIMITED MiB.
work=$full/limited
mkdir -p "$work"
"$bench" make "$work" "$limited"
for mode in $modes; do
  start_seeder "$mode"
  rm -rf "$work"/got-* "$work"/data-*
  out=$("$bench" get "$work" service "$seeder_port" "$mode" "$limit")
  stop_seeder
  awk -v l="$limit" -v m="$mode" '{ printf "limit %d MiB/s over %s: %.1f MiB/s (%+.1f %%) in %.2f s\n",
    l, m, $3, 100 * ($3 / l - 1), $5 }' <<<"$out"
done

if ! command -v strace >/dev/null; then
  echo "$name: strace not found (scripts/setup installs it): no sync counts" >&2
  exit 0
fi
echo
rm -rf "$work"
work=$full
syncs() {
  awk '$NF ~ /^(fsync|fdatasync|msync|sync_file_range)$/ {n += $4} END {print n + 0}' "$1"
}
start_seeder tcp
rm -rf "$work"/got-* "$work"/data-*
out=$(strace -f -qq -c -e trace=fsync,fdatasync,msync,sync_file_range -o "$work/strace.service" \
  "$bench" get "$work" service "$seeder_port" tcp)
saves=$(awk '{print $14}' <<<"$out")
service_syncs=$(syncs "$work/strace.service")
rm -rf "$work"/got-* "$work"/data-*
strace -f -qq -c -e trace=fsync,fdatasync,msync,sync_file_range -o "$work/strace.plain" \
  "$bench" get "$work" plain "$seeder_port" tcp >/dev/null
plain_syncs=$(syncs "$work/strace.plain")
stop_seeder
awk -v s="$service_syncs" -v c="$saves" -v p="$plain_syncs" 'BEGIN {
  printf "service: %d syncs over %d commits, %.2f per commit\n", s, c, (c > 0 ? s / c : 0)
  printf "plain:   %d syncs (it commits nothing)\n", p }'
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"

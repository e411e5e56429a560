#!/usr/bin/env bash
# Many small files through a running daemon beside aria2c: --tasks downloads of one --size file
# from nginx on loopback, each under its own URL and with its SHA-256 to check. The daemon
# (downloads.maxActive, --active) gets them in one batch request and is timed until every task has
# completed; aria2c gets the same list with the same checksums (`aria2c -j<active> -i list`). Both write
# onto the disk (a folder under the build folder), and every output file is compared with the
# source afterwards. Prints, for each tool and run, the wall time, the files per second, the CPU
# seconds (user+sys) and the peak RSS (the daemon's own for the daemon row, its peak reset before
# each run so that each run shows its own), then the daemon's ratios to aria2c in each run, the
# medians and the daemon's ratio to aria2c.
#
# Usage: bench/many_files_compare.sh [--tasks N] [--size BYTES] [--runs N] [--active N] [--rate R]
#        [--shm] [--no-build]
# Defaults: 2000 tasks of 1 MiB, 3 runs, 16 at once (downloads.maxActive, at most 64, and
# aria2c -j); --rate has nginx send each response at R (its limit_rate: 1m is 1 MiB/s), so that
# --tasks 200 --active 64 --size 16777216 --rate 1m keeps 64 slow downloads running together;
# --shm writes into /dev/shm instead of the disk. BUILD_DIR names the build folder to take dovrik from
# (default build/release); ARIA2C names another aria2c; DAEMON_WRAPPER runs the daemon under
# another program (a profiler: DAEMON_WRAPPER="perf record -g -o /tmp/daemon.perf").
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
source "$root/bench/loopback_nginx.sh"
tasks=2000
size=$((1 << 20))
runs=3
active=16
rate=""
build=1
shm=0
while (($#)); do
  case $1 in
    --tasks) tasks=${2:?}; shift 2 ;;
    --size) size=${2:?}; shift 2 ;;
    --runs) runs=${2:?}; shift 2 ;;
    --active) active=${2:?}; shift 2 ;;
    --rate) rate=${2:?}; shift 2 ;;
    --shm) shm=1; shift ;;
    --no-build) build=0; shift ;;
    -h|--help) sed -n '11,18p' "$0" | sed 's/^# \{0,1\}//' >&2; exit 2 ;;
    *) echo "many_files_compare: unknown argument $1" >&2; exit 2 ;;
  esac
done
[[ $tasks =~ ^[1-9][0-9]*$ && $size =~ ^[1-9][0-9]*$ && $runs =~ ^[1-9][0-9]*$ &&
   $active =~ ^[1-9][0-9]*$ ]] ||
  { echo "many_files_compare: --tasks, --size, --runs and --active take positive numbers" >&2; exit 2; }
((active <= 64)) ||
  { echo "many_files_compare: --active is at most 64 (downloads.maxActive's limit)" >&2; exit 2; }
[[ -z $rate || $rate =~ ^[1-9][0-9]*[km]?$ ]] ||
  { echo "many_files_compare: --rate takes a rate such as 1m or 512k" >&2; exit 2; }
aria2c_bin=${ARIA2C:-aria2c}
need_loopback_tools many_files_compare curl python3 sha256sum "$aria2c_bin"

build_dir=${BUILD_DIR:-$root/build/release}
dovrik="$build_dir/src/cmd/dovrik/dovrik"
if ((build)); then
  export CCACHE_BASEDIR="$root"
  if [[ ! -f $build_dir/build.ninja ]]; then
    cmake -S "$root" -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DDOVRIK_TESTS=OFF >/dev/null
  fi
  cmake --build "$build_dir" --target src/cmd/dovrik/dovrik >/dev/null
fi

make_loopback_work many_files_compare
if ((shm)); then
  disk=$(mktemp -d /dev/shm/many-files-out.XXXXXX)
else
  mkdir -p "$build_dir"
  disk=$(mktemp -d "$build_dir/many-files.XXXXXX")
fi
daemon_pid=""
stop_all() {
  if [[ -n $daemon_pid ]]; then kill -KILL "$daemon_pid" 2>/dev/null || true; wait "$daemon_pid" 2>/dev/null || true; fi
  rm -rf "$disk"
  stop_loopback_work
}
trap stop_all EXIT

mkdir -p "$work/www"
head -c "$size" /dev/urandom >"$work/www/file.bin"
sum=$(sha256sum "$work/www/file.bin" | cut -d' ' -f1)
limit=""
if [[ -n $rate ]]; then limit="limit_rate $rate;"; fi
start_loopback_nginx 4 "location /f/ { rewrite ^ /file.bin break; $limit }"
nginx_port=$port

home="$work/home"
mkdir -p "$home/config" "$home/data"
# Past 16 at once the per-host connection limit would hold the daemon back, not aria2c; with a
# per-response rate each download keeps to one connection, as aria2c's do, or more connections
# would only multiply the rate.
hostcap=$((active > 16 ? active : 16))
conns=""
if [[ -n $rate ]]; then conns=', "defaultConnections": 1, "maxConnectionsPerTask": 1'; fi
printf '{"downloads": {"maxActive": %d, "maxConnectionsPerHost": %d%s}, "network": {"proxy": {"mode": "none"}}}\n' \
  "$active" "$hostcap" "$conns" \
  >"$home/config/settings.json"

api_port=""
token=""
bench_name=many_files_compare
source "$root/bench/loopback_daemon.sh"
# CPU seconds (user+sys) of a process so far.
cpu_of() { awk -v hz="$(getconf CLK_TCK)" '{print ($14 + $15) / hz}' "/proc/$1/stat"; }
now() { date +%s.%N; }

# Every output of a run must be the source: a wrong or missing file fails the benchmark.
check_outputs() {
  local dir=$1 label=$2 n bad
  n=$(find "$dir" -maxdepth 1 -type f -name '*.bin' | wc -l)
  ((n == tasks)) || { echo "many_files_compare: $label left $n of $tasks files" >&2; exit 1; }
  bad=$(cd "$dir" && sha256sum -- *.bin | awk -v s="$sum" '$1 != s' | wc -l)
  ((bad == 0)) || { echo "many_files_compare: $label wrote $bad wrong files" >&2; exit 1; }
}

results="$work/results"
: >"$results"
# One daemon run: the batch of round r, timed from the request to the last completion.
run_daemon() {
  local r=$1 dir="$disk/daemon$1" want=$2 t0 t1 c0 c1 got failed
  mkdir -p "$dir"
  python3 - "$nginx_port" "$r" "$tasks" "$dir" "$sum" >"$work/batch.json" <<'EOF'
import json, sys
port, r, n, d, s = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), sys.argv[4], sys.argv[5]
items = [{"url": f"http://127.0.0.1:{port}/f/r{r}-{i:06d}.bin",
          "options": {"checksum": {"algo": "sha256", "value": s}}} for i in range(n)]
print(json.dumps({"dir": d, "dedupe": "allow", "items": items}))
EOF
  # Each run's peak is its own: the earlier runs' is forgotten (5 resets the peak RSS).
  echo 5 >"/proc/$daemon_pid/clear_refs"
  c0=$(cpu_of "$daemon_pid")
  t0=$(now)
  api -X POST --data-binary "@$work/batch.json" "http://127.0.0.1:$api_port/api/v1/tasks/batch" >/dev/null
  while :; do
    got=$(count completed)
    ((got >= want)) && break
    failed=$(count failed)
    ((failed == 0)) || { echo "many_files_compare: $failed downloads failed" >&2; exit 1; }
    kill -0 "$daemon_pid" 2>/dev/null || { echo "many_files_compare: the daemon ended" >&2; exit 1; }
    sleep 0.1
  done
  t1=$(now)
  c1=$(cpu_of "$daemon_pid")
  check_outputs "$dir" daemon
  rm -rf "$dir"
  local rss
  rss=$(awk '/^VmHWM:/ {printf "%.1f", $2 / 1024}' "/proc/$daemon_pid/status")
  echo "daemon $(echo "$t1 - $t0" | bc) $(echo "$c1 - $c0" | bc) $rss" >>"$results"
}
run_aria2c() {
  local r=$1 dir="$disk/aria2c$1" t0 t1 line
  mkdir -p "$dir"
  python3 - "$nginx_port" "$r" "$tasks" "$sum" >"$work/list" <<'EOF'
import sys
port, r, n, s = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), sys.argv[4]
for i in range(n):
    print(f"http://127.0.0.1:{port}/f/a{r}-{i:06d}.bin\n  checksum=sha-256={s}")
EOF
  t0=$(now)
  line=$(/usr/bin/time -f '%U %S %M' "$aria2c_bin" --no-conf -q "-j$active" -d "$dir" -i "$work/list" \
    --check-integrity=true --auto-file-renaming=false --file-allocation=none 2>&1 >/dev/null | tail -1)
  t1=$(now)
  check_outputs "$dir" aria2c
  rm -rf "$dir"
  read -r u s m <<<"$line"
  echo "aria2c $(echo "$t1 - $t0" | bc) $(echo "$u + $s" | bc) $(echo "scale=1; $m / 1024" | bc)" >>"$results"
}

echo "many_files_compare: $tasks files of $size bytes, $active at once${rate:+ at $rate/s each}, $runs runs, files checked (SHA-256), into $( ((shm)) && echo /dev/shm || echo the disk)"
start_daemon
for ((r = 1; r <= runs; r++)); do
  run_daemon "$r" $((r * tasks))
  run_aria2c "$r"
done
kill -TERM "$daemon_pid"; wait "$daemon_pid" || true; daemon_pid=""

python3 - "$results" "$tasks" <<'EOF'
import statistics, sys
rows = {}
for line in open(sys.argv[1]):
    tool, wall, cpu, rss = line.split()
    rows.setdefault(tool, []).append((float(wall), float(cpu), float(rss)))
n = int(sys.argv[2])
print(f"{'tool':<8} {'run':>4} {'wall s':>8} {'files/s':>8} {'CPU s':>7} {'peak RSS MB':>12}")
for tool, runs in rows.items():
    for i, (w, c, m) in enumerate(runs, 1):
        print(f"{tool:<8} {i:>4} {w:>8.2f} {n / w:>8.0f} {c:>7.2f} {m:>12.1f}")
if "daemon" in rows and "aria2c" in rows:
    for i, (d, a) in enumerate(zip(rows["daemon"], rows["aria2c"]), 1):
        print(f"run {i}: daemon / aria2c: wall {d[0] / a[0]:.2f}x, CPU {d[1] / a[1]:.2f}x, "
              f"peak RSS {d[2] / a[2]:.2f}x")
med = {t: tuple(statistics.median(x[k] for x in r) for k in range(3)) for t, r in rows.items()}
for tool, (w, c, m) in med.items():
    print(f"{tool:<8} {'med':>4} {w:>8.2f} {n / w:>8.0f} {c:>7.2f} {m:>12.1f}")
if "daemon" in med and "aria2c" in med:
    print(f"daemon / aria2c: wall {med['daemon'][0] / med['aria2c'][0]:.2f}x, "
          f"CPU {med['daemon'][1] / med['aria2c'][1]:.2f}x, peak RSS {med['daemon'][2] / med['aria2c'][2]:.2f}x")
EOF

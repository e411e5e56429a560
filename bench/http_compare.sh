#!/usr/bin/env bash
# Whole-process comparison of dovrik's HTTP transfer with curl and aria2c against nginx on loopback.
#
# Builds the release transfer program and the dovrik executable (whose `dovrik get` runs the whole
# engine, store and command line around the same transfer), starts nginx on a free 127.0.0.1 port with its own config
# (a plain location and one throttled to 20 MiB/s per connection), makes random files with head -c,
# then times every tool RUNS times (round robin, outputs removed between runs, each output checked
# against the source once) and prints medians of wall time, MiB/s, CPU seconds (user+sys) and peak
# RSS, side by side and as ratios to aria2c, for four cases: into /dev/shm, onto the main disk (a
# folder under build/release), from the throttled location into /dev/shm, and a small file (1 MiB)
# into /dev/shm, where the fixed cost of starting shows. The https case fetches a file over TLS
# (nginx with a certificate made for the run, trusted as a custom CA: --cacert, --ca-certificate,
# network.customCaFile) into /dev/shm with curl, aria2c and `dovrik get`, where each new TLS
# connection's cost shows beside the bytes. The daemon row adds the same URL to a
# running `dovrik daemon` (`dovrik add`) and times it to completion by polling the task through the
# local API; its CPU and peak RSS are the daemon's own during that download. A fifth case, start,
# times the start alone as often as the small file: `dovrik version` beside `curl --version` and
# `aria2c --version` (median wall ms, and as a ratio to curl).
#
# Usage: bench/http_compare.sh [--size SIZE] [--throttled-size SIZE] [--https-size SIZE] [--runs N]
#                              [--small-runs N] [--cases shm,disk,throttled,small,https,start]
#                              [--no-build] [--build DIR]
# SIZE takes head -c's binary suffixes (K, M, G); defaults: 2G, 256M and 512M (each at most SIZE),
# 3 runs, 10 runs of the small file. --build times the programs of another build folder as they
# are (another branch's, to compare). CURL and ARIA2C name other programs to compare with; a row
# whose program is missing is skipped.
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
size_arg=2G
throttled_arg=""
https_arg=""
build_dir="$root/build/release"
runs=3
small_runs=10
small_size=$((1024 * 1024))
cases=shm,disk,throttled,small,https,start
build=1
rate_mib=20  # nginx limit_rate per connection, MiB/s

usage() {
  sed -n '20,26p' "$0" | sed 's/^# \{0,1\}//' >&2
  exit 2
}
while (($#)); do
  case $1 in
    --size) size_arg=${2:?}; shift 2 ;;
    --throttled-size) throttled_arg=${2:?}; shift 2 ;;
    --https-size) https_arg=${2:?}; shift 2 ;;
    --build) build_dir=$(cd "${2:?}" && pwd); build=0; shift 2 ;;
    --runs) runs=${2:?}; shift 2 ;;
    --small-runs) small_runs=${2:?}; shift 2 ;;
    --cases) cases=${2:?}; shift 2 ;;
    --no-build) build=0; shift ;;
    -h|--help) usage ;;
    *) echo "http_compare: unknown argument $1" >&2; usage ;;
  esac
done

# Bytes of a head -c size (digits with an optional K, M or G, powers of 1024).
bytes_of() {
  local s=$1 n unit
  if [[ ! $s =~ ^([0-9]+)([KMG]?)$ ]]; then
    echo "http_compare: bad size $s (digits and an optional K, M or G)" >&2
    exit 2
  fi
  n=${BASH_REMATCH[1]} unit=${BASH_REMATCH[2]}
  case $unit in
    K) echo $((n * 1024)) ;;
    M) echo $((n * 1024 * 1024)) ;;
    G) echo $((n * 1024 * 1024 * 1024)) ;;
    *) echo "$n" ;;
  esac
}
size=$(bytes_of "$size_arg")
if [[ -z $throttled_arg ]]; then
  throttled_size=$(bytes_of 256M)
  ((throttled_size <= size)) || throttled_size=$size
else
  throttled_size=$(bytes_of "$throttled_arg")
fi
if [[ -z $https_arg ]]; then
  https_size=$(bytes_of 512M)
  ((https_size <= size)) || https_size=$size
else
  https_size=$(bytes_of "$https_arg")
fi
[[ $runs =~ ^[1-9][0-9]*$ ]] || { echo "http_compare: bad run count $runs" >&2; exit 2; }
[[ $small_runs =~ ^[1-9][0-9]*$ ]] || { echo "http_compare: bad run count $small_runs" >&2; exit 2; }
((size > 0 && throttled_size > 0 && https_size > 0)) || { echo "http_compare: sizes must be positive" >&2; exit 2; }

IFS=, read -ra wanted <<<"$cases"
want_https=0
for c in "${wanted[@]}"; do
  [[ $c == shm || $c == disk || $c == throttled || $c == small || $c == https || $c == start ]] ||
    { echo "http_compare: unknown case $c (shm, disk, throttled, small, https, start)" >&2; exit 2; }
  if [[ $c == https ]]; then want_https=1; fi
done

# nginx lives in sbin, which a user's PATH may leave out.
nginx_bin=$(PATH="$PATH:/usr/sbin:/usr/local/sbin" command -v nginx || true)
for need in "${nginx_bin:-nginx}" /usr/bin/time python3 setsid curl; do
  if ! command -v "$need" >/dev/null; then
    echo "http_compare: $need not found; it is needed to run the comparison" >&2
    exit 1
  fi
done

# The release program, built with the same configuration as scripts/build-release --bench.
transfer="$build_dir/bench/tools/dovrik_bench_http_transfer"
dovrik="$build_dir/src/cmd/dovrik/dovrik"
if ((build)); then
  export CCACHE_BASEDIR="$root"
  if [[ ! -f $root/build/release/build.ninja ]] ||
     ! grep -q '^DOVRIK_BENCH:BOOL=ON' "$root/build/release/CMakeCache.txt"; then
    cmake -S "$root" -B "$root/build/release" -G Ninja -DCMAKE_BUILD_TYPE=Release \
      -DDOVRIK_TESTS=OFF -DDOVRIK_BENCH=ON >/dev/null
  fi
  if ! out=$(cmake --build "$root/build/release" --target dovrik_bench_http_transfer dovrik 2>&1); then
    echo "$out" >&2
    exit 1
  fi
fi

work=$(mktemp -d /dev/shm/dovrik-http-compare.XXXXXX)
mkdir -p "$root/build/release"
disk=$(mktemp -d "$root/build/release/http-compare.XXXXXX")
nginx_pid=""
tool_pid=""
# shellcheck source=bench/daemon_row_lib.sh
source "$root/bench/daemon_row_lib.sh"
cleanup() {
  stop_daemon
  # The timed tool runs in its own process group so an interruption ends it at once, with time.
  if [[ -n $tool_pid ]]; then
    kill -- "-$tool_pid" 2>/dev/null || true
    wait "$tool_pid" 2>/dev/null || true
  fi
  if [[ -n $nginx_pid ]]; then
    kill "$nginx_pid" 2>/dev/null || true
    wait "$nginx_pid" 2>/dev/null || true
  fi
  rm -rf "$work" "$disk"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

mkdir -p "$work/www/slow" "$work/shm" "$work/logs" "$work/results"
echo "http_compare: making the files" >&2
head -c "$size" /dev/urandom >"$work/www/big.bin"
head -c "$throttled_size" /dev/urandom >"$work/www/slow/big.bin"
head -c "$small_size" /dev/urandom >"$work/www/small.bin"
tls_server=""
if ((want_https)); then
  command -v openssl >/dev/null || { echo "http_compare: openssl not found; the https case needs it" >&2; exit 1; }
  head -c "$https_size" /dev/urandom >"$work/www/tls.bin"
  mkdir -p "$work/tls"
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj /CN=127.0.0.1 \
    -addext subjectAltName=IP:127.0.0.1 -keyout "$work/tls/key.pem" -out "$work/tls/ca.pem" 2>/dev/null
  tls_port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
  tls_server="server { listen 127.0.0.1:$tls_port ssl; ssl_certificate $work/tls/ca.pem; ssl_certificate_key $work/tls/key.pem; root $work/www; }"
fi

port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
user_line=""
# As root nginx would hand its workers to "nobody", who cannot read the private work folder.
if ((EUID == 0)); then user_line="user root;"; fi
cat >"$work/nginx.conf" <<EOF
daemon off;
master_process on;
worker_processes 4;
$user_line
pid $work/nginx.pid;
error_log $work/logs/error.log warn;
events { worker_connections 1024; }
http {
  access_log off;
  client_body_temp_path $work/client_body;
  proxy_temp_path $work/proxy;
  fastcgi_temp_path $work/fastcgi;
  uwsgi_temp_path $work/uwsgi;
  scgi_temp_path $work/scgi;
  default_type application/octet-stream;
  sendfile on;
  tcp_nopush on;
  keepalive_requests 100000;
  server {
    listen 127.0.0.1:$port;
    root $work/www;
    location /slow/ { limit_rate ${rate_mib}m; }
  }
  $tls_server
}
EOF
"$nginx_bin" -p "$work" -c "$work/nginx.conf" -e "$work/logs/error.log" &
nginx_pid=$!
up=0
for _ in $(seq 100); do
  if (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then up=1; break; fi
  kill -0 "$nginx_pid" 2>/dev/null || break
  sleep 0.1
done
if ((!up)); then
  echo "http_compare: nginx did not start on port $port:" >&2
  cat "$work/logs/error.log" >&2
  exit 1
fi

# The rows: a label, the program that must exist, and the connection count (for the ideal rate).
labels=("dovrik -c1" "dovrik -c8" "dovrik -c16" "curl" "aria2c -x16" "get -c1" "get -c8" "get -c16"
        "daemon -c16")
curl_bin=${CURL:-curl}
aria2c_bin=${ARIA2C:-aria2c}
programs=("$transfer" "$transfer" "$transfer" "$curl_bin" "$aria2c_bin" "$dovrik" "$dovrik" "$dovrik"
          "$dovrik")
conns=(1 8 16 1 16 1 8 16 16)
daemon_row=8
# dovrik get keeps its settings and resume state under a home of its own; no proxy on loopback.
mkdir -p "$work/home/config"
echo '{"network": {"proxy": {"mode": "none"}}}' >"$work/home/config/settings.json"
# The https case's get trusts the run's certificate; the other cases keep the plain settings.
mkdir -p "$work/home-tls/config"
echo "{\"network\": {\"proxy\": {\"mode\": \"none\"}, \"customCaFile\": \"$work/tls/ca.pem\"}}" \
  >"$work/home-tls/config/settings.json"

# Sets cmd to the command line of row i downloading url into out.
tool_command() {
  local i=$1 url=$2 out=$3 home="$work/home"
  local -a trust=()
  if [[ $url == https:* ]]; then
    home="$work/home-tls"
    case $i in 3) trust=(--cacert "$work/tls/ca.pem") ;; 4) trust=("--ca-certificate=$work/tls/ca.pem") ;; esac
  fi
  case $i in
    0|1|2) cmd=("$transfer" -c "${conns[$i]}" "$url" "$out") ;;
    3) cmd=("$curl_bin" -q -sS -f "${trust[@]}" -o "$out" "$url") ;;
    4) cmd=("$aria2c_bin" --no-conf -q -x16 -s16 -k1M --file-allocation=none --auto-file-renaming=false
            "${trust[@]}" -d "$(dirname "$out")" -o "$(basename "$out")" "$url") ;;
    5|6|7) cmd=("$dovrik" --home "$home" get -q --connections "${conns[$i]}" -o "$out" "$url") ;;
  esac
}

# Wall times come from bash's own clock: a date process at each end would add its start to every
# row, which hides how far apart the small rows are.
# One timed run: appends "wall cpu rss_kib" to the row's result file, or records the failure.
measure() {
  local case_name=$1 i=$2 url=$3 dir=$4 src=$5 check=$6
  local res="$work/results/$case_name.$i" out="$dir/out.bin" t0 t1 status
  local -a cmd
  rm -f "$dir"/out.bin* "$dir"/bench-*
  if ((i == daemon_row)); then
    if ! daemon_measure "$url" "$out"; then
      cp "$work/stderr" "$res.failed"
      return
    fi
  else
    tool_command "$i" "$url" "$out"
    t0=$((${EPOCHREALTIME/[.,]/} * 1000))
    set +e
    setsid /usr/bin/time -v -o "$work/time.txt" "${cmd[@]}" 2>"$work/stderr" >/dev/null &
    tool_pid=$!
    wait "$tool_pid"
    status=$?
    tool_pid=""
    set -e
    t1=$((${EPOCHREALTIME/[.,]/} * 1000))
  fi
  if ((status != 0)); then
    { head -n 1 "$work/stderr"; echo "(exit $status)"; } | paste -sd ' ' >"$res.failed"
  elif [[ ! -f $out ]] || (( $(stat -c %s "$out") != $(stat -c %s "$src") )); then
    echo "wrong size: $( [[ -f $out ]] && stat -c %s "$out" || echo no file) of $(stat -c %s "$src") bytes" >"$res.failed"
  elif ((check)) && ! cmp -s "$out" "$src"; then
    echo "output differs from the source" >"$res.failed"
  else
    awk -v wall="$(( (t1 - t0) / 1000 ))" '
      /User time \(seconds\)/ { u = $NF }
      /System time \(seconds\)/ { s = $NF }
      /Maximum resident set size/ { m = $NF }
      END { printf "%.6f %.2f %d\n", wall / 1e6, u + s, m }' "$work/time.txt" >>"$res"
    tail -n 1 "$res" | awk -v b="$(stat -c %s "$src")" \
      '{ printf "  %.3f s, %.1f MiB/s, %.2f CPU s, %.1f MiB\n", $1, b / 1048576 / $1, $2, $3 / 1024 }' >&2
  fi
  rm -f "$dir"/out.bin* "$dir"/bench-*
}

median() { sort -g | awk '{ a[NR] = $1 } END { if (NR % 2) print a[(NR + 1) / 2]; else print (a[NR / 2] + a[NR / 2 + 1]) / 2 }'; }

# Prints the table of one case.
report() {
  local case_name=$1 title=$2 bytes=$3 throttled=$4 n=$5
  local i res
  local -a wall cpu rss
  printf '\n== %s: %s MiB, median of runs: %d\n' "$title" "$(awk -v b="$bytes" 'BEGIN { printf "%.0f", b / 1048576 }')" "$n"
  printf '%-12s %8s %9s %7s %8s %8s' tool "wall s" "MiB/s" "CPU s" "CPU/GiB" "RSS MiB"
  if ((throttled)); then printf ' %7s' "ideal%"; fi
  printf '  | %6s %6s %6s %6s  (to aria2c)\n' wall "MiB/s" CPU RSS
  for i in "${!labels[@]}"; do
    res="$work/results/$case_name.$i"
    [[ -f $res && ! -f $res.failed ]] || continue
    wall[i]=$(cut -d' ' -f1 "$res" | median)
    cpu[i]=$(cut -d' ' -f2 "$res" | median)
    rss[i]=$(cut -d' ' -f3 "$res" | median)
  done
  local have_ref=0
  [[ -n ${wall[4]:-} ]] && have_ref=1
  for i in "${!labels[@]}"; do
    res="$work/results/$case_name.$i"
    if [[ -f $res.skipped ]]; then
      printf '%-12s skipped: %s\n' "${labels[$i]}" "$(cat "$res.skipped")"
      continue
    fi
    if [[ -f $res.failed ]]; then
      printf '%-12s failed: %s\n' "${labels[$i]}" "$(cat "$res.failed")"
      continue
    fi
    awk -v label="${labels[$i]}" -v w="${wall[i]}" -v c="${cpu[i]}" -v m="${rss[i]}" -v b="$bytes" \
        -v thr="$throttled" -v ideal="$(( (conns[i] < 16 ? conns[i] : 16) * rate_mib ))" \
        -v ref="$have_ref" -v rw="${wall[4]:-0}" -v rc="${cpu[4]:-0}" -v rm="${rss[4]:-0}" '
      function ratio(x, y) { return y > 0 ? sprintf("%6.2f", x / y) : sprintf("%6s", "-") }
      BEGIN {
        mib = b / 1048576; rate = mib / w
        printf "%-12s %8.3f %9.1f %7.2f %8.2f %8.1f", label, w, rate, c, c / (b / 1073741824), m / 1024
        if (thr) printf " %6.1f%%", 100 * rate / ideal
        if (ref) printf "  | %s %s %s %s\n", ratio(w, rw), ratio(rate, mib / rw), ratio(c, rc), ratio(m, rm)
        else printf "  | no aria2c row to compare with\n"
      }'
  done
}

# Marks rows whose program is missing, once per case.
mark_missing() {
  local case_name=$1 i
  for i in "${!labels[@]}"; do
    if ! command -v "${programs[$i]}" >/dev/null 2>&1; then
      echo "${programs[$i]} not found" >"$work/results/$case_name.$i.skipped"
    fi
  done
}

run_case() {
  local case_name=$1 title=$2 url=$3 dir=$4 src=$5 bytes=$6 throttled=$7 n=${8:-$runs} run i
  mark_missing "$case_name"
  if [[ $case_name == https ]]; then
    # The transfer program and the daemon row take no custom CA.
    for i in 0 1 2 "$daemon_row"; do echo "no custom CA option" >"$work/results/https.$i.skipped"; done
  fi
  for run in $(seq "$n"); do
    for i in "${!labels[@]}"; do
      [[ -f $work/results/$case_name.$i.skipped || -f $work/results/$case_name.$i.failed ]] && continue
      echo "http_compare: $title, run $run of $n: ${labels[$i]}" >&2
      measure "$case_name" "$i" "$url" "$dir" "$src" "$((run == 1))"
      if [[ -f $work/results/$case_name.$i.failed ]]; then
        echo "  failed: $(cat "$work/results/$case_name.$i.failed")" >&2
      fi
    done
  done
  report "$case_name" "$title" "$bytes" "$throttled" "$n"
}

# The start of each program alone, round robin, n runs: median wall time in ms, beside curl's.
run_start_case() {
  local n=$1 run i t0 t1
  local -a names=("dovrik version" "curl --version" "aria2c --version")
  local -a progs=("$dovrik" "$curl_bin" "$aria2c_bin")
  local -a args=(version --version --version)
  for run in $(seq "$n"); do
    for i in "${!names[@]}"; do
      command -v "${progs[$i]}" >/dev/null 2>&1 || continue
      t0=$((${EPOCHREALTIME/[.,]/} * 1000))
      "${progs[$i]}" "${args[$i]}" >/dev/null 2>&1 || { echo "http_compare: ${names[$i]} failed" >&2; continue; }
      t1=$((${EPOCHREALTIME/[.,]/} * 1000))
      echo "$(( (t1 - t0) / 1000 ))" >>"$work/results/start.$i"
    done
  done
  printf '\n== the start alone, median of runs: %d\n%-18s %8s  | %6s  (to curl)\n' "$n" tool "wall ms" wall
  local ref=""
  [[ -f $work/results/start.1 ]] && ref=$(median <"$work/results/start.1")
  for i in "${!names[@]}"; do
    if [[ ! -f $work/results/start.$i ]]; then
      printf '%-18s skipped: %s not found\n' "${names[$i]}" "${progs[$i]}"
      continue
    fi
    awk -v label="${names[$i]}" -v us="$(median <"$work/results/start.$i")" -v ref="${ref:-0}" '
      BEGIN { printf "%-18s %8.2f  | %s\n", label, us / 1000, (ref > 0 ? sprintf("%6.2f", us / ref) : "     -") }'
  done
}

version() {
  if command -v "$1" >/dev/null; then "$@" 2>&1 | head -n 1 || true; else echo "$1 not found"; fi
}
printf 'http_compare: %s, %d cores, load %s; %s; %s; %s\n' "$(date -u +%FT%TZ)" "$(nproc)" \
  "$(cut -d' ' -f1-3 /proc/loadavg)" "$(version "$nginx_bin" -v)" \
  "$(version "$curl_bin" --version | cut -d' ' -f1-2)" "$(version "$aria2c_bin" --version)"
base="http://127.0.0.1:$port"
for c in "${wanted[@]}"; do
  case $c in
    shm) run_case shm "into /dev/shm" "$base/big.bin" "$work/shm" "$work/www/big.bin" "$size" 0 ;;
    disk) run_case disk "onto the disk (${disk#"$root"/})" "$base/big.bin" "$disk" "$work/www/big.bin" "$size" 0 ;;
    throttled) run_case throttled "throttled ${rate_mib} MiB/s per connection, into /dev/shm" \
      "$base/slow/big.bin" "$work/shm" "$work/www/slow/big.bin" "$throttled_size" 1 ;;
    https) run_case https "over https, into /dev/shm" "https://127.0.0.1:$tls_port/tls.bin" "$work/shm" \
      "$work/www/tls.bin" "$https_size" 0 ;;
    small) run_case small "a small file, into /dev/shm" "$base/small.bin" "$work/shm" \
      "$work/www/small.bin" "$small_size" 0 "$small_runs" ;;
    start) run_start_case "$small_runs" ;;
  esac
done

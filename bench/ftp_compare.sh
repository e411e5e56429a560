#!/usr/bin/env bash
# Whole-process comparison of dovrik's FTP downloader with curl, aria2c and lftp against vsftpd on
# loopback.
#
# Builds the release transfer program (bench/remote_transfer_bench.cc) and dovrik (for a row
# through the daemon: the whole task, its completion and the file's SHA-256 included, as users get
# it), starts three vsftpd on free
# 127.0.0.1 ports serving a folder in /dev/shm (plain; explicit TLS with a self-signed certificate;
# plain with every transfer capped at 20 MiB/s), makes a random file with head -c, then times every
# tool RUNS times (round robin, each output checked against the source once) and prints medians of
# wall time, MiB/s, CPU seconds and peak RSS, also as ratios to aria2c -x4 (to curl over TLS, which
# aria2c does not speak), for four cases: into /dev/shm, onto the main disk (a folder under
# build/release), over explicit TLS into /dev/shm, and capped per connection into /dev/shm.
#
# Usage: bench/ftp_compare.sh [--size SIZE] [--runs N] [--cases shm,disk,tls,capped] [--no-build]
# SIZE takes head -c's suffixes (K, M, G); defaults: 1G, 3 runs. The capped case moves 256 MiB at
# most.
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
name=ftp_compare
size_arg=1G
runs=3
cases=shm,disk,tls,capped
build=1
rate_mib=20

usage() {
  sed -n '14,16p' "$0" | sed 's/^# \{0,1\}//' >&2
  exit 2
}
while (($#)); do
  case $1 in
    --size) size_arg=${2:?}; shift 2 ;;
    --runs) runs=${2:?}; shift 2 ;;
    --cases) cases=${2:?}; shift 2 ;;
    --no-build) build=0; shift ;;
    -h|--help) usage ;;
    *) echo "$name: unknown argument $1" >&2; usage ;;
  esac
done
# shellcheck source=bench/remote_compare_lib.sh
source "$root/bench/remote_compare_lib.sh"
size=$(bytes_of "$size_arg")
capped_size=$((size < 268435456 ? size : 268435456))
[[ $runs =~ ^[1-9][0-9]*$ ]] || { echo "$name: bad run count $runs" >&2; exit 2; }
IFS=, read -ra wanted <<<"$cases"
vsftpd_bin=$(PATH="$PATH:/usr/sbin" command -v vsftpd || true)
for need in "${vsftpd_bin:-vsftpd}" /usr/bin/time python3 setsid openssl; do
  command -v "$need" >/dev/null || { echo "$name: $need not found (scripts/setup)" >&2; exit 1; }
done
build_transfer
dovrik="$root/build/release/src/cmd/dovrik/dovrik"

work=$(mktemp -d /dev/shm/dovrik-ftp-compare.XXXXXX)
mkdir -p "$root/build/release"
disk=$(mktemp -d "$root/build/release/ftp-compare.XXXXXX")
pids=()
# shellcheck source=bench/daemon_row_lib.sh
source "$root/bench/daemon_row_lib.sh"
cleanup() {
  stop_daemon
  stop_tool
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; wait "$p" 2>/dev/null || true; done
  rm -rf "$work" "$disk"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

mkdir -p "$work/www" "$work/shm" "$work/results" "$work/empty"
chmod 755 "$work" "$work/www"
echo "$name: making the files" >&2
head -c "$size" /dev/urandom >"$work/www/big.bin"
head -c "$capped_size" "$work/www/big.bin" >"$work/www/capped.bin"
chmod 644 "$work/www"/*.bin
openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=127.0.0.1 \
  -addext subjectAltName=IP:127.0.0.1 -keyout "$work/key.pem" -out "$work/cert.pem" 2>/dev/null

# start_vsftpd TAG EXTRA_CONFIG: sets port; the server's passive ports follow its own.
start_vsftpd() {
  local tag=$1 extra=$2
  port=$(free_port)
  cat >"$work/$tag.conf" <<CONF
listen=YES
listen_address=127.0.0.1
listen_port=$port
background=NO
seccomp_sandbox=NO
run_as_launching_user=YES
anonymous_enable=YES
no_anon_password=YES
anon_root=$work/www
local_enable=NO
write_enable=NO
pasv_enable=YES
pasv_address=127.0.0.1
pasv_min_port=$((port + 1))
pasv_max_port=$((port + 40))
secure_chroot_dir=$work/empty
vsftpd_log_file=$work/$tag.log
xferlog_enable=NO
max_per_ip=0
$extra
CONF
  "$vsftpd_bin" "$work/$tag.conf" &
  pids+=($!)
  wait_port "$port" || { echo "$name: vsftpd ($tag) did not start" >&2; cat "$work/$tag.log" >&2 || true; exit 1; }
}
start_vsftpd plain ""
plain_port=$port
start_vsftpd tls "ssl_enable=YES
allow_anon_ssl=YES
force_anon_logins_ssl=YES
force_anon_data_ssl=YES
ssl_ciphers=HIGH
rsa_cert_file=$work/cert.pem
rsa_private_key_file=$work/key.pem"
tls_port=$port
start_vsftpd capped "anon_max_rate=$((rate_mib * 1048576))"
capped_port=$port

labels=("dovrik -c1" "dovrik -c4" "dovrik -c8" "curl" "aria2c -x4" "lftp pget -n 4" "daemon -c4")
curl_bin=${CURL:-curl}
aria2c_bin=${ARIA2C:-aria2c}
lftp_bin=${LFTP:-lftp}
programs=("$transfer" "$transfer" "$transfer" "$curl_bin" "$aria2c_bin" "$lftp_bin" "$dovrik")
conns=(1 4 8 0 0 0 4)
daemon_row=6
# The daemon trusts the test CA; the SHA-256 of every file stays on, as by default.
daemon_settings='{"network": {"proxy": {"mode": "none"}, "customCaFile": "'"$work/cert.pem"'"},
  "downloads": {"duplicatePolicy": "allow"}}'
ref=4
tls=0

# Sets cmd to the command line of row i downloading url into out; $tls selects FTPS.
tool_command() {
  local i=$1 url=$2 out=$3
  local bare=${url%%\?*}  # the others take TLS from their options, not from the link
  case $i in
    0|1|2) cmd=("$transfer" -c "${conns[$i]}" --ca "$work/cert.pem" "$url" "$out") ;;
    3) if ((tls)); then
         cmd=("$curl_bin" -q -sS --ssl-reqd --cacert "$work/cert.pem" -o "$out" "$bare")
       else
         cmd=("$curl_bin" -q -sS -o "$out" "$bare")
       fi ;;
    4) cmd=("$aria2c_bin" --no-conf -q -x4 -s4 -k1M --file-allocation=none
            --auto-file-renaming=false -d "$(dirname "$out")" -o "$(basename "$out")" "$bare") ;;
    5) # vsftpd runs as this user without a chroot: the path is relative to the folder it serves,
       # and lftp sends a leading slash as it is. lftp keeps TLS off anonymous logins by default.
       local path=${bare#ftp://*/} host=${bare#ftp://}
       host=${host%%/*}
       local setup="set ftp:ssl-allow no;"
       ((tls)) && setup="set ftp:ssl-force yes; set ftp:ssl-allow-anonymous yes;
         set ftp:ssl-protect-data yes; set ssl:ca-file $work/cert.pem;"
       cmd=("$lftp_bin" -c "set cmd:interactive no; $setup open ftp://$host; pget -n 4 $path -o $out") ;;
  esac
}

printf '%s: %s, %d cores, load %s; %s; %s; %s; %s\n' "$name" "$(date -u +%FT%TZ)" "$(nproc)" \
  "$(cut -d' ' -f1-3 /proc/loadavg)" "$("$vsftpd_bin" -v 0>&1 2>&1 | head -n 1)" \
  "$(version "$curl_bin" --version | cut -d' ' -f1-2)" "$(version "$aria2c_bin" --version)" \
  "$(version "$lftp_bin" --version)"
for c in "${wanted[@]}"; do
  case $c in
    shm) run_case shm "plain FTP into /dev/shm" "ftp://127.0.0.1:$plain_port/big.bin" \
           "$work/shm" "$work/www/big.bin" "$size" 0 1 2 3 4 5 6 ;;
    disk) run_case disk "plain FTP onto the disk (${disk#"$root"/})" \
            "ftp://127.0.0.1:$plain_port/big.bin" "$disk" "$work/www/big.bin" "$size" 0 1 2 3 4 5 6 ;;
    tls) tls=1 ref=3
         run_case tls "explicit TLS into /dev/shm" "ftp://127.0.0.1:$tls_port/big.bin?tls=explicit" \
           "$work/shm" "$work/www/big.bin" "$size" 0 1 2 3 5 6
         tls=0 ref=4 ;;
    capped) run_case capped "capped ${rate_mib} MiB/s per connection, into /dev/shm" \
              "ftp://127.0.0.1:$capped_port/capped.bin" "$work/shm" "$work/www/capped.bin" \
              "$capped_size" 0 1 2 3 4 5 6 ;;
    *) echo "$name: unknown case $c (shm, disk, tls, capped)" >&2; exit 2 ;;
  esac
done
fail_on_missing_rows

#!/usr/bin/env bash
# Whole-process comparison of dovrik's SFTP downloader with OpenSSH's sftp and scp, curl and lftp
# against OpenSSH's sshd on loopback.
#
# Builds the release transfer program (bench/remote_transfer_bench.cc) and dovrik (for a row
# through the daemon: the whole task, its completion and the file's SHA-256 included, with the
# key as a stored credential), starts sshd on a free 127.0.0.1 port with a host key of its own and
# public-key logins of the current user (dovrik logs in with a passphrase-protected Ed25519 key,
# the others with a plain one), makes a random
# file in /dev/shm with head -c, then times every tool RUNS times (round robin, each output checked
# against the source once) and prints medians of wall time, MiB/s, CPU seconds and peak RSS, also
# as ratios to sftp, for two cases: into /dev/shm and onto the main disk (a folder under
# build/release).
#
# Usage: bench/sftp_compare.sh [--size SIZE] [--runs N] [--cases shm,disk] [--no-build]
# SIZE takes head -c's suffixes (K, M, G); defaults: 1G, 3 runs.
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
name=sftp_compare
size_arg=1G
runs=3
cases=shm,disk
build=1

usage() {
  sed -n '15,16p' "$0" | sed 's/^# \{0,1\}//' >&2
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
[[ $runs =~ ^[1-9][0-9]*$ ]] || { echo "$name: bad run count $runs" >&2; exit 2; }
IFS=, read -ra wanted <<<"$cases"
sshd_bin=$(PATH="$PATH:/usr/sbin" command -v sshd || true)
for need in "${sshd_bin:-sshd}" ssh-keygen ssh-keyscan /usr/bin/time python3 setsid; do
  command -v "$need" >/dev/null || { echo "$name: $need not found (scripts/setup)" >&2; exit 1; }
done
build_transfer

work=$(mktemp -d /dev/shm/dovrik-sftp-compare.XXXXXX)
mkdir -p "$root/build/release"
disk=$(mktemp -d "$root/build/release/sftp-compare.XXXXXX")
sshd_pid=""
# shellcheck source=bench/daemon_row_lib.sh
source "$root/bench/daemon_row_lib.sh"
cleanup() {
  stop_daemon
  stop_tool
  if [[ -n $sshd_pid ]]; then kill "$sshd_pid" 2>/dev/null || true; wait "$sshd_pid" 2>/dev/null || true; fi
  rm -rf "$work" "$disk"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

mkdir -p "$work/www" "$work/shm" "$work/results" "$work/data"
echo "$name: making the files" >&2
head -c "$size" /dev/urandom >"$work/www/big.bin"
passphrase="bench pass"
ssh-keygen -q -t ed25519 -N "" -f "$work/host_ed25519"
ssh-keygen -q -t ed25519 -N "" -f "$work/plain"
ssh-keygen -q -t ed25519 -N "$passphrase" -f "$work/encrypted"
cat "$work/plain.pub" "$work/encrypted.pub" >"$work/authorized_keys"
mkdir -p /run/sshd 2>/dev/null || true
port=$(free_port)
cat >"$work/sshd_config" <<CONF
ListenAddress 127.0.0.1:$port
HostKey $work/host_ed25519
PidFile none
UsePAM no
StrictModes no
PermitRootLogin prohibit-password
PasswordAuthentication no
KbdInteractiveAuthentication no
AuthorizedKeysFile $work/authorized_keys
Subsystem sftp internal-sftp
MaxStartups 64
MaxSessions 64
LogLevel ERROR
CONF
"$sshd_bin" -D -e -f "$work/sshd_config" 2>"$work/sshd.log" &
sshd_pid=$!
wait_port "$port" || { echo "$name: sshd did not start" >&2; cat "$work/sshd.log" >&2; exit 1; }
# The host's line as the daemon's known_hosts holds it ("[127.0.0.1]:port ssh-ed25519 ...").
echo "[127.0.0.1]:$port $(cut -d' ' -f1-2 "$work/host_ed25519.pub")" >"$work/data/known_hosts"
user=$(id -un)
ssh_opts=(-o BatchMode=yes -o UserKnownHostsFile="$work/data/known_hosts" -o StrictHostKeyChecking=yes
          -o IdentitiesOnly=yes -i "$work/plain")

labels=("dovrik -c1" "dovrik -c4" "dovrik -c8" "sftp" "scp" "curl" "lftp pget -n 4" "daemon -c4")
curl_bin=${CURL:-curl}
lftp_bin=${LFTP:-lftp}
dovrik="$root/build/release/src/cmd/dovrik/dovrik"
programs=("$transfer" "$transfer" "$transfer" sftp scp "$curl_bin" "$lftp_bin" "$dovrik")
conns=(1 4 8 0 0 0 0 4)
daemon_row=7
ref=3
# The daemon knows the host key and holds the protected key as the host's credential.
daemon_credential() {
  mkdir -p "$daemon_home/data"
  cp "$work/data/known_hosts" "$daemon_home/data/known_hosts"
  python3 - "$user" "$work/encrypted" "$passphrase" >"$work/credential.json" <<'PY'
import json, sys
user, key, passphrase = sys.argv[1], open(sys.argv[2]).read(), sys.argv[3]
print(json.dumps({"name": "bench", "type": "ssh_key", "hostPattern": "127.0.0.1", "username": user,
                  "secret": key, "extra": {"passphrase": passphrase}}))
PY
  curl -fsS --noproxy '*' -H "Authorization: Bearer $daemon_token" -H 'Content-Type: application/json' \
    --data-binary "@$work/credential.json" "$daemon_api/credentials" >/dev/null
}
daemon_setup=daemon_credential
daemon_link() { echo "sftp://$user@127.0.0.1:$port$1"; }

# Sets cmd to the command line of row i downloading the remote path into out.
tool_command() {
  local i=$1 path=$2 out=$3
  case $i in
    0|1|2) cmd=("$transfer" -c "${conns[$i]}" --key "$work/encrypted" --passphrase "$passphrase"
                --data "$work/data" "sftp://$user@127.0.0.1:$port$path" "$out") ;;
    3) cmd=(sftp -q "${ssh_opts[@]}" -P "$port" "$user@127.0.0.1:$path" "$out") ;;
    4) cmd=(scp -q "${ssh_opts[@]}" -P "$port" "$user@127.0.0.1:$path" "$out") ;;
    5) cmd=("$curl_bin" -q -sS --key "$work/plain" --pubkey "$work/plain.pub"
            --hostpubsha256 "$(ssh-keygen -lf "$work/host_ed25519.pub" | awk '{ sub("SHA256:", "", $2); print $2 }')="
            -o "$out" "sftp://$user@127.0.0.1:$port$path") ;;
    6) cmd=("$lftp_bin" -c "set cmd:interactive no; set sftp:connect-program 'ssh -a -x ${ssh_opts[*]}';
            open -u $user, sftp://127.0.0.1:$port; pget -n 4 $path -o $out") ;;
  esac
}

printf '%s: %s, %d cores, load %s; %s; %s; %s\n' "$name" "$(date -u +%FT%TZ)" "$(nproc)" \
  "$(cut -d' ' -f1-3 /proc/loadavg)" "sshd $("$sshd_bin" -V 2>&1 | head -n 1)" \
  "$(version "$curl_bin" --version | cut -d' ' -f1-2)" "$(version "$lftp_bin" --version)"
for c in "${wanted[@]}"; do
  case $c in
    shm) run_case shm "into /dev/shm" "$work/www/big.bin" "$work/shm" "$work/www/big.bin" "$size" \
           0 1 2 3 4 5 6 7 ;;
    disk) run_case disk "onto the disk (${disk#"$root"/})" "$work/www/big.bin" "$disk" \
            "$work/www/big.bin" "$size" 0 1 2 3 4 5 6 7 ;;
    *) echo "$name: unknown case $c (shm, disk)" >&2; exit 2 ;;
  esac
done
fail_on_missing_rows

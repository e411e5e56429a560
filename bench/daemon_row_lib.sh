# shellcheck shell=bash
# The daemon row of the whole-process comparisons (sourced by bench/http_compare.sh,
# bench/ftp_compare.sh and bench/sftp_compare.sh): one daemon of its own home, started once on a
# free port at the row's first run, then one download per run, timed from `dovrik add` to the
# task's completion as the API tells it, with the daemon's CPU and peak RSS during it.
# The sourcing script sets dovrik, work, conns and daemon_row (the row's index in conns), and may
# set, after sourcing, daemon_settings (the home's settings.json) and daemon_setup (a command run
# once the daemon answers, with daemon_home, daemon_api and daemon_token set). It stops the daemon
# with stop_daemon on its way out.

daemon_home=""
daemon_settings='{"network": {"proxy": {"mode": "none"}}, "downloads": {"duplicatePolicy": "allow"}}'
daemon_setup=""
daemon_api=""
daemon_token=""
daemon_pid=""

start_daemon() {
  [[ -n $daemon_pid ]] && return 0
  local port
  daemon_home="$work/dhome"
  mkdir -p "$daemon_home/config"
  printf '%s\n' "$daemon_settings" >"$daemon_home/config/settings.json"
  port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
  "$dovrik" --home "$daemon_home" daemon --port "$port" >"$work/daemon.log" 2>&1 &
  daemon_pid=$!
  daemon_api="http://127.0.0.1:$port/api/v1"
  for _ in $(seq 600); do
    curl -fs --noproxy '*' "$daemon_api/health" >/dev/null 2>&1 && break
    kill -0 "$daemon_pid" 2>/dev/null || { echo "the daemon ended: $(tail -n 1 "$work/daemon.log")"; return 1; }
    sleep 0.05
  done
  daemon_token=$("$dovrik" --home "$daemon_home" token 2>/dev/null | tail -n 1)
  [[ -n $daemon_token ]] || { echo "no API token from the daemon"; return 1; }
  if [[ -n $daemon_setup ]]; then $daemon_setup || return 1; fi
}

stop_daemon() {
  if [[ -n $daemon_pid ]]; then
    kill "$daemon_pid" 2>/dev/null || true
    wait "$daemon_pid" 2>/dev/null || true
    daemon_pid=""
  fi
}

# Sets ticks to the clock ticks (user + system) the daemon has used so far, without a process.
daemon_ticks() {
  local -a f
  read -ra f <"/proc/$daemon_pid/stat"
  ticks=$((f[13] + f[14]))
}

# One download through the daemon, from `dovrik add` to the task's completion as the API tells.
# Sets daemon_task; daemon_finish then writes "cpu rss_kib" of the daemon during it to
# $work/daemon.txt. Fails with a message on stdout.
daemon_ticks0=0
daemon_ticks1=0
daemon_task=""
daemon_download() {
  local url=$1 out=$2 id status ticks
  daemon_task=""
  daemon_ticks
  daemon_ticks0=$ticks
  echo 5 >"/proc/$daemon_pid/clear_refs" 2>/dev/null || true  # starts the peak RSS anew
  id=$("$dovrik" --home "$daemon_home" --json add --start --connections "${conns[$daemon_row]}" \
         --dir "${out%/*}" --name "${out##*/}" "$url") || id=""
  [[ $id =~ \"id\":\ *\"([^\"]+)\" ]] || { echo "dovrik add failed: $id"; return 1; }
  id=${BASH_REMATCH[1]}
  daemon_task=$id
  # One curl a poll and bash's own matching and waiting: on a busy machine every further process
  # would add its start to the time measured.
  local body nap
  exec {nap}<> <(:)
  while :; do
    body=$(curl -fs --noproxy '*' -H "Authorization: Bearer $daemon_token" "$daemon_api/tasks/$id") ||
      body=""
    status=unknown
    [[ $body =~ \"status\":\ *\"([a-z]+)\" ]] && status=${BASH_REMATCH[1]}
    case $status in
      completed) break ;;
      failed|paused|removed) echo "the task ended $status"; exec {nap}>&-; return 1 ;;
    esac
    read -r -t 0.005 -u "$nap" || true
  done
  exec {nap}>&-
  daemon_ticks
  daemon_ticks1=$ticks
}

daemon_finish() {
  if [[ -n $daemon_task ]]; then
    "$dovrik" --home "$daemon_home" remove "$daemon_task" >/dev/null 2>&1 || true
  fi
  awk -v t="$((daemon_ticks1 - daemon_ticks0))" -v hz="$(getconf CLK_TCK)" \
    '/VmHWM/ { printf "%.2f %d\n", t / hz, $2 }' "/proc/$daemon_pid/status" >"$work/daemon.txt"
}

# The daemon row's part of a measure: starts the daemon when needed, downloads url into out and
# sets the caller's t0, t1 (bash's clock, ns) and status, with $work/time.txt in /usr/bin/time -v's
# words and any failure's text in $work/stderr. Returns 1 when the daemon did not start.
daemon_measure() {
  local url=$1 out=$2
  if ! start_daemon >"$work/stderr"; then
    status=1
    return 1
  fi
  t0=$((${EPOCHREALTIME/[.,]/} * 1000))
  set +e
  daemon_download "$url" "$out" >"$work/stderr"
  status=$?
  set -e
  t1=$((${EPOCHREALTIME/[.,]/} * 1000))
  daemon_finish
  ((status == 0)) &&
    awk '{ printf "User time (seconds): %s\nSystem time (seconds): 0\nMaximum resident set size (kbytes): %s\n", $1, $2 }' \
      "$work/daemon.txt" >"$work/time.txt"
  rm -f "$work/daemon.txt"
  return 0
}

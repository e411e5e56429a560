# Sourced by the bench scripts that serve files with nginx on loopback.

# Sets nginx_bin and checks that nginx and the other commands named are there; exits naming the
# first one missing. Usage: need_loopback_tools SCRIPT_NAME COMMAND...
need_loopback_tools() {
  local name=$1 need
  shift
  nginx_bin=$(PATH="$PATH:/usr/sbin:/usr/local/sbin" command -v nginx || true)
  for need in "${nginx_bin:-nginx}" "$@"; do
    command -v "$need" >/dev/null || { echo "$name: $need not found" >&2; exit 1; }
  done
}

# Makes the work folder $work in /dev/shm, removed (after nginx is stopped, when it was started)
# when the script exits. Usage: make_loopback_work PREFIX
make_loopback_work() {
  work=$(mktemp -d "/dev/shm/$1.XXXXXX")
  nginx_pid=""
  trap stop_loopback_work EXIT
  trap 'exit 130' INT TERM
}
stop_loopback_work() {
  if [[ -n $nginx_pid ]]; then kill "$nginx_pid" 2>/dev/null || true; wait "$nginx_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}

# Starts nginx on a free 127.0.0.1 port serving "$work/www" with its own config in "$work" and
# waits until it accepts connections. Sets port and nginx_pid; stop_loopback_work stops it.
# Usage: start_loopback_nginx WORKERS 'extra server directives'
start_loopback_nginx() {
  local workers=$1 extra=$2 user_line=""
  port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
  # As root nginx would hand its workers to "nobody", who cannot read the private work folder.
  if ((EUID == 0)); then user_line="user root;"; fi
  mkdir -p "$work/logs"
  cat >"$work/nginx.conf" <<EOF
daemon off;
worker_processes $workers;
$user_line
pid $work/nginx.pid;
error_log $work/logs/error.log warn;
events { worker_connections 1024; }
http {
  access_log off;
  client_body_temp_path $work/cb; proxy_temp_path $work/px; fastcgi_temp_path $work/fc;
  uwsgi_temp_path $work/uw; scgi_temp_path $work/sc;
  default_type application/octet-stream;
  types { application/vnd.apple.mpegurl m3u8; application/dash+xml mpd; video/mp2t ts; }
  sendfile on; tcp_nopush on; keepalive_requests 100000;
  server { listen 127.0.0.1:$port; root $work/www; $extra }
}
EOF
  "$nginx_bin" -p "$work" -c "$work/nginx.conf" -e "$work/logs/error.log" &
  nginx_pid=$!
  for _ in $(seq 100); do
    (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && break
    sleep 0.1
  done
}

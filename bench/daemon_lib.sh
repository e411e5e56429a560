# shellcheck shell=bash
# Shared by bench/daemon_bench.sh and bench/export_memory.sh (sourced, not run): the programs, a
# home filled with stored tasks, and a daemon started on a free loopback port. The sourcing script
# sets root, name (its short name) and build (0 with --no-build).

build_dir=${BUILD_DIR:-$root/build/release}
dovrik="$build_dir/src/cmd/dovrik/dovrik"
fill="$build_dir/bench/tools/dovrik_bench_daemon_fill"
if ((build)); then
  export CCACHE_BASEDIR="$root"
  if [[ ! -f $build_dir/build.ninja ]] || ! grep -q '^DOVRIK_BENCH:BOOL=ON' "$build_dir/CMakeCache.txt"; then
    cmake -S "$root" -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DDOVRIK_TESTS=OFF \
      -DDOVRIK_BENCH=ON >/dev/null
  fi
  cmake --build "$build_dir" -j2 --target dovrik dovrik_bench_daemon_fill >/dev/null
fi

work=$(mktemp -d)
pid=""
cleanup() {
  if [[ -n $pid ]]; then kill -KILL "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

# A home with settings that keep every check on loopback, filled with n tasks.
make_home() {
  local home=$1 n=$2
  mkdir -p "$home/config" "$home/data"
  printf '{"network": {"proxy": {"mode": "none"}}}\n' >"$home/config/settings.json"
  if ((n > 0)); then "$fill" "$home/data/dovrik.db" "$n"; fi
}

# Starts the daemon of home on a free port and waits until its health route answers; sets pid
# and port.
start_daemon() {
  local home=$1
  port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
  "$dovrik" --home "$home" daemon --port "$port" >/dev/null 2>&1 &
  pid=$!
  until curl -fs --noproxy '*' "http://127.0.0.1:$port/api/v1/health" >/dev/null 2>&1; do
    kill -0 "$pid" 2>/dev/null || { echo "$name: the daemon ended early" >&2; exit 1; }
    sleep 0.005
  done
}

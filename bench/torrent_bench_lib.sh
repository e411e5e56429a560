# Sourced by the torrent benchmarks: torrent_bench_program ROOT NAME BUILD sets $bench to the
# release program bench/torrent_bench.cc, built first (BUILD 1) with the same configuration as
# scripts/build-release --bench; exits when it cannot be built or is missing. The comparisons
# with other implementations share the rest: a work folder with the processes they start, a free
# port, a median and opentracker.
source "$(dirname "${BASH_SOURCE[0]}")/release_build.sh"
torrent_bench_program() {
  local root=$1 name=$2 build=$3
  bench="$root/build/release/bench/tools/dovrik_bench_torrent"
  if ((build)) && ! build_release_targets "$root" dovrik_bench_torrent; then
    echo "$name: the benchmark program could not be built" >&2
    exit 1
  fi
  [[ -x $bench ]] || { echo "$name: $bench is missing (run without --no-build)" >&2; exit 1; }
}

# torrent_bench_work DIR NAME: makes $work under DIR (readable by opentracker, which runs as
# nobody) and has every process added to $pids stopped and $work removed at exit.
torrent_bench_work() {
  work=$(mktemp -d "$1/dovrik-$2.XXXXXX")
  chmod 755 "$work"
  pids=()
  trap 'stop_all; rm -rf "$work"' EXIT
}
stop_all() {
  local p
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  pids=()
}
free_port() {
  python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}
median() {
  sort -g | awk '{v[NR] = $1} END {
    if (NR == 0) { print "-"; exit }
    if (NR % 2) print v[(NR + 1) / 2]; else print (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}
# start_tracker HASH PORT: opentracker on 127.0.0.1:PORT serving only HASH, logging to
# $work/tracker.log. It reads the list from inside its -d folder, as nobody, after it entered that
# folder.
start_tracker() {
  mkdir -p "$work/tracker"
  echo "$1" >"$work/tracker/whitelist"
  chmod 755 "$work/tracker"
  chmod 644 "$work/tracker/whitelist"
  opentracker -i 127.0.0.1 -p "$2" -P "$2" -d "$work/tracker" -w whitelist \
    >"$work/tracker.log" 2>&1 &
  pids+=($!)
}

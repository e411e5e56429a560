# Sourced by the torrent benchmarks: torrent_bench_program ROOT NAME BUILD sets $bench to the
# release program bench/torrent_bench.cc, built first (BUILD 1) with the same configuration as
# scripts/build-release --bench; exits when it cannot be built or is missing.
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

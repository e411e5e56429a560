# Sourced by the torrent benchmarks: torrent_bench_program ROOT NAME BUILD sets $bench to the
# release program bench/torrent_bench.cc, built first (BUILD 1) with the same configuration as
# scripts/build-release --bench; exits when it cannot be built or is missing.
torrent_bench_program() {
  local root=$1 name=$2 build=$3 out
  bench="$root/build/release/bench/tools/dovrik_bench_torrent"
  if ((build)); then
    export CCACHE_BASEDIR="$root"
    if [[ ! -f $root/build/release/build.ninja ]] ||
       ! grep -q '^DOVRIK_BENCH:BOOL=ON' "$root/build/release/CMakeCache.txt"; then
      cmake -S "$root" -B "$root/build/release" -G Ninja -DCMAKE_BUILD_TYPE=Release \
        -DDOVRIK_TESTS=OFF -DDOVRIK_BENCH=ON >/dev/null
    fi
    if ! out=$(cmake --build "$root/build/release" --target dovrik_bench_torrent 2>&1); then
      echo "$name: $out" >&2
      exit 1
    fi
  fi
  [[ -x $bench ]] || { echo "$name: $bench is missing (run without --no-build)" >&2; exit 1; }
}

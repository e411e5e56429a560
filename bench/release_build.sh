# Sourced by the bench scripts: builds the given targets in build/release, configured as
# scripts/build-release --bench does, with two jobs; quiet unless the build fails.
# Usage: build_release_targets ROOT TARGET...
build_release_targets() {
  local root=$1 out
  shift
  export CCACHE_BASEDIR="$root"
  if [[ ! -f $root/build/release/build.ninja ]] ||
     ! grep -q '^DOVRIK_BENCH:BOOL=ON' "$root/build/release/CMakeCache.txt"; then
    cmake -S "$root" -B "$root/build/release" -G Ninja -DCMAKE_BUILD_TYPE=Release \
      -DDOVRIK_TESTS=OFF -DDOVRIK_BENCH=ON >/dev/null
  fi
  if ! out=$(cmake --build "$root/build/release" -j2 --target "$@" 2>&1); then
    echo "$out" >&2
    return 1
  fi
}

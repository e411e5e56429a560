#!/usr/bin/env bash
# Peak resident size of the daemon while it answers a task export and a session export over
# --tasks stored tasks (default 100,000), each answer by a daemon started for it alone: its
# resident size once ready, the peak while it answers (the kernel's high-water mark is reset
# before the request) and the size of what was sent.
#
# Usage: bench/export_memory.sh [--tasks N] [--no-build]
# BUILD_DIR names a build folder to take the programs from (default build/release, configured with
# DOVRIK_BENCH=ON); with --no-build the programs must already be there.
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
tasks=100000
build=1
while (($#)); do
  case $1 in
    --tasks) tasks=${2:?}; shift 2 ;;
    --no-build) build=0; shift ;;
    -h|--help) sed -n '7,9p' "$0" | sed 's/^# \{0,1\}//' >&2; exit 2 ;;
    *) echo "export_memory: unknown argument $1" >&2; exit 2 ;;
  esac
done
command -v curl >/dev/null || { echo "export_memory: curl not found" >&2; exit 1; }

name=export_memory
# shellcheck source=bench/daemon_lib.sh
source "$root/bench/daemon_lib.sh"
home="$work/home"
make_home "$home" "$tasks"

kib() { awk '/^'"$1"':/ {print $2}' "/proc/$pid/status"; }

# One answer of a daemon started for it alone, so no earlier answer's pages blur the figures.
measure() {
  local route=$1 token before bytes peak
  start_daemon "$home"
  token=$(cat "$home/config/api-token")
  echo 5 >"/proc/$pid/clear_refs"  # the high-water mark starts again from the current size
  before=$(kib VmRSS)
  bytes=$(curl -fsS --noproxy '*' -H "Authorization: Bearer $token" -o /dev/null \
    -w '%{size_download}' "http://127.0.0.1:$port/api/v1/$route")
  peak=$(kib VmHWM)
  printf '  %-20s %4d MiB sent, resident %4d MiB when ready, peak %4d MiB (+%d MiB)\n' "$route" \
    $((bytes / 1048576)) $((before / 1024)) $((peak / 1024)) $(((peak - before) / 1024))
  kill -TERM "$pid"
  wait "$pid" || true
  pid=""
}

echo "export_memory: $tasks tasks"
for route in "export?format=json" "export?format=csv" "export?format=txt" "session/export"; do
  measure "$route"
done

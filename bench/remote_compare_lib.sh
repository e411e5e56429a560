# Shared by bench/ftp_compare.sh and bench/sftp_compare.sh (sourced, not run): sizes, one timed
# run of a row, medians and the table. The sourcing script sets: name (its short name), work (a
# scratch folder with results/), runs, labels (row names), programs (the program each row needs),
# ref (the index of the row the ratios compare with) and a function tool_command that sets the
# array cmd for row i, url and output file; a script with a daemon row sources
# bench/daemon_row_lib.sh and sets daemon_row and dovrik (tool_command is not asked for that row;
# a function daemon_link, when defined, turns the case's url into the link the daemon gets).

# Bytes of a head -c size (digits with an optional K, M or G, powers of 1024).
bytes_of() {
  local s=$1 n unit
  if [[ ! $s =~ ^([0-9]+)([KMG]?)$ ]]; then
    echo "$name: bad size $s (digits and an optional K, M or G)" >&2
    exit 2
  fi
  n=${BASH_REMATCH[1]} unit=${BASH_REMATCH[2]}
  case $unit in
    K) echo $((n * 1024)) ;;
    M) echo $((n * 1024 * 1024)) ;;
    G) echo $((n * 1024 * 1024 * 1024)) ;;
    *) echo "$n" ;;
  esac
}

free_port() {
  python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

# Waits until something listens on 127.0.0.1:port, at most 10 s.
wait_port() {
  local port=$1 _
  for _ in $(seq 100); do
    if (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then return 0; fi
    sleep 0.1
  done
  return 1
}

tool_pid=""
stop_tool() {
  if [[ -n $tool_pid ]]; then
    kill -- "-$tool_pid" 2>/dev/null || true
    wait "$tool_pid" 2>/dev/null || true
    tool_pid=""
  fi
}

# One timed run: appends "wall cpu rss_kib" to the row's result file, or records the failure.
measure() {
  local case_name=$1 i=$2 url=$3 dir=$4 src=$5 check=$6
  local res="$work/results/$case_name.$i" out="$dir/out.bin" t0 t1 status
  local -a cmd
  rm -rf "$dir"/out.bin* "$dir"/.part-*
  # The freed blocks of the last run are discarded at the next journal commit: made to happen
  # here, not inside the next row's time.
  sync -f "$dir"
  if ((i == ${daemon_row:--1})); then
    local link=$url
    if declare -F daemon_link >/dev/null; then link=$(daemon_link "$url"); fi
    if ! daemon_measure "$link" "$out"; then
      cp "$work/stderr" "$res.failed"
      return
    fi
  else
    tool_command "$i" "$url" "$out"
    t0=$(date +%s%N)
    set +e
    setsid /usr/bin/time -v -o "$work/time.txt" "${cmd[@]}" 2>"$work/stderr" >/dev/null </dev/null &
    tool_pid=$!
    wait "$tool_pid"
    status=$?
    tool_pid=""
    set -e
    t1=$(date +%s%N)
  fi
  if ((status != 0)); then
    { head -n 2 "$work/stderr"; echo "(exit $status)"; } | paste -sd ' ' >"$res.failed"
  elif [[ ! -f $out ]] || (($(stat -c %s "$out") != $(stat -c %s "$src"))); then
    echo "wrong size: $([[ -f $out ]] && stat -c %s "$out" || echo no file) of $(stat -c %s "$src") bytes" >"$res.failed"
  elif ((check)) && ! cmp -s "$out" "$src"; then
    echo "output differs from the source" >"$res.failed"
  else
    awk -v wall="$(((t1 - t0) / 1000))" '
      /User time \(seconds\)/ { u = $NF }
      /System time \(seconds\)/ { s = $NF }
      /Maximum resident set size/ { m = $NF }
      END { printf "%.6f %.2f %d\n", wall / 1e6, u + s, m }' "$work/time.txt" >>"$res"
    tail -n 1 "$res" | awk -v b="$(stat -c %s "$src")" \
      '{ printf "  %.3f s, %.1f MiB/s, %.2f CPU s, %.1f MiB\n", $1, b / 1048576 / $1, $2, $3 / 1024 }' >&2
  fi
  rm -rf "$dir"/out.bin* "$dir"/.part-*
}

median() { sort -g | awk '{ a[NR] = $1 } END { if (NR % 2) print a[(NR + 1) / 2]; else print (a[NR / 2] + a[NR / 2 + 1]) / 2 }'; }

# Rows that failed or whose program is missing, as "case: label", for the closing verdict.
missing_rows=()

# Ends the script with status 1, after the tables, when a row has no figures: a short table
# reads as a comparison that was made.
fail_on_missing_rows() {
  ((${#missing_rows[@]})) || return 0
  printf '\n%s: %d rows without figures:\n' "$name" "${#missing_rows[@]}" >&2
  printf '  %s\n' "${missing_rows[@]}" >&2
  exit 1
}

# Prints the table of one case; rows is the list of row indexes the case ran.
report() {
  local case_name=$1 title=$2 bytes=$3
  shift 3
  local i res
  local -a wall cpu rss
  printf '\n== %s: %s MiB, median of runs: %d\n' "$title" \
    "$(awk -v b="$bytes" 'BEGIN { printf "%.0f", b / 1048576 }')" "$runs"
  printf '%-18s %8s %9s %7s %8s %8s  | %6s %6s %6s %6s  (to %s)\n' tool "wall s" "MiB/s" "CPU s" \
    "CPU/GiB" "RSS MiB" wall "MiB/s" CPU RSS "${labels[$ref]}"
  for i in "$@"; do
    res="$work/results/$case_name.$i"
    [[ -f $res && ! -f $res.failed ]] || continue
    wall[i]=$(cut -d' ' -f1 "$res" | median)
    cpu[i]=$(cut -d' ' -f2 "$res" | median)
    rss[i]=$(cut -d' ' -f3 "$res" | median)
  done
  for i in "$@"; do
    res="$work/results/$case_name.$i"
    if [[ -f $res.skipped ]]; then
      printf '%-18s skipped: %s\n' "${labels[$i]}" "$(cat "$res.skipped")"
      missing_rows+=("$case_name: ${labels[$i]} skipped ($(cat "$res.skipped"))")
      continue
    fi
    if [[ -f $res.failed ]]; then
      printf '%-18s failed: %s\n' "${labels[$i]}" "$(cat "$res.failed")"
      missing_rows+=("$case_name: ${labels[$i]} failed ($(cat "$res.failed"))")
      continue
    fi
    [[ -n ${wall[i]:-} ]] || continue
    awk -v label="${labels[$i]}" -v w="${wall[i]}" -v c="${cpu[i]}" -v m="${rss[i]}" -v b="$bytes" \
        -v rw="${wall[ref]:-0}" -v rc="${cpu[ref]:-0}" -v rm="${rss[ref]:-0}" '
      function ratio(x, y) { return y > 0 ? sprintf("%6.2f", x / y) : sprintf("%6s", "-") }
      BEGIN {
        mib = b / 1048576; rate = mib / w
        printf "%-18s %8.3f %9.1f %7.2f %8.2f %8.1f", label, w, rate, c, c / (b / 1073741824), m / 1024
        printf "  | %s %s %s %s\n", ratio(w, rw), (rw > 0 ? ratio(rate, mib / rw) : ratio(0, 0)), ratio(c, rc), ratio(m, rm)
      }'
  done
}

# run_case CASE TITLE URL DIR SOURCE BYTES ROW...: every row RUNS times, round robin.
run_case() {
  local case_name=$1 title=$2 url=$3 dir=$4 src=$5 bytes=$6 run i
  shift 6
  for i in "$@"; do
    if ! command -v "${programs[$i]}" >/dev/null 2>&1; then
      echo "${programs[$i]} not found" >"$work/results/$case_name.$i.skipped"
    fi
  done
  for run in $(seq "$runs"); do
    for i in "$@"; do
      [[ -f $work/results/$case_name.$i.skipped || -f $work/results/$case_name.$i.failed ]] && continue
      echo "$name: $title, run $run of $runs: ${labels[$i]}" >&2
      measure "$case_name" "$i" "$url" "$dir" "$src" "$((run == 1))"
      if [[ -f $work/results/$case_name.$i.failed ]]; then
        echo "  failed: $(cat "$work/results/$case_name.$i.failed")" >&2
      fi
    done
  done
  report "$case_name" "$title" "$bytes" "$@"
}

version() {
  if command -v "$1" >/dev/null; then "$@" 2>&1 | head -n 1 || true; else echo "$1 not found"; fi
}

# Builds the release transfer program and dovrik unless --no-build.
build_transfer() {
  transfer="$root/build/release/bench/tools/dovrik_bench_remote_transfer"
  ((build)) || return 0
  export CCACHE_BASEDIR="$root"
  if [[ ! -f $root/build/release/build.ninja ]] ||
     ! grep -q '^DOVRIK_BENCH:BOOL=ON' "$root/build/release/CMakeCache.txt"; then
    cmake -S "$root" -B "$root/build/release" -G Ninja -DCMAKE_BUILD_TYPE=Release \
      -DDOVRIK_TESTS=OFF -DDOVRIK_BENCH=ON >/dev/null
  fi
  local out
  if ! out=$(cmake --build "$root/build/release" -j2 --target dovrik_bench_remote_transfer dovrik 2>&1); then
    echo "$out" >&2
    exit 1
  fi
}

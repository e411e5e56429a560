# Sourced by the API end-to-end scripts: starts the server program ($program) in a private home and
# sets url and token; the server ends, and the home goes, when the script exits.
home=$(mktemp -d)
fifo="$home/stdin"
mkfifo "$fifo"
"$program" "$home/dovrik" <"$fifo" >"$home/out" 2>"$home/err" &
pid=$!
exec 3>"$fifo"
cleanup() {
  exec 3>&-
  wait "$pid" 2>/dev/null || true
  rm -rf "$home"
}
trap cleanup EXIT
for _ in $(seq 200); do [[ -s $home/out ]] && break; sleep 0.05; done
read -r url token <"$home/out" || true
[[ -n ${token:-} ]] || { echo "server did not start: $(cat "$home/err")" >&2; exit 1; }

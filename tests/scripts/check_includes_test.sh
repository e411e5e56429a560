#!/usr/bin/env bash
# scripts/check-includes on a small tree: the daemon reaches no package of the command line, and of
# the command line only the daemon command reaches the daemon, whatever the link lists allow.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
tree="$(mktemp -d)"
trap 'rm -rf "$tree"' EXIT
package() {  # folder, then the dovrik_package arguments
  mkdir -p "$tree/src/$1"
  echo "dovrik_package($2)" >"$tree/src/$1/CMakeLists.txt"
}
source_file() {  # path under src, then the headers it includes
  local path="$tree/src/$1"
  shift
  : >"$path"
  for h in "$@"; do echo "#include \"$h\"" >>"$path"; done
}
package core "core"
package cli "cli DEPS core"
package daemon "daemon DEPS core cli"
package cli/daemon "daemon_command DEPS cli daemon core"
package cli/update "update DEPS cli daemon core"
source_file core/text.h
source_file cli/output.h core/text.h
source_file daemon/daemon.h core/text.h
source_file daemon/run.cc cli/output.h daemon/daemon.h
source_file cli/daemon/run.cc cli/output.h daemon/daemon.h
source_file cli/update/update.cc cli/output.h daemon/daemon.h

want="src/cli/update/CMakeLists.txt: update links daemon, but the daemon and the command line stay apart
src/cli/update/update.cc:2: update includes daemon/daemon.h of daemon, but the daemon and the command line stay apart
src/daemon/CMakeLists.txt: daemon links cli, but the daemon and the command line stay apart
src/daemon/run.cc:1: daemon includes cli/output.h of cli, but the daemon and the command line stay apart"
status=0
got="$("$here/../../scripts/check-includes" "$tree")" || status=$?
if [[ "$got" != "$want" || $status -ne 1 ]]; then
  echo "status $status" >&2
  diff <(echo "$want") <(echo "$got") || true
  exit 1
fi

# Apart, the same tree passes.
package daemon "daemon DEPS core"
package cli/update "update DEPS cli core"
source_file daemon/run.cc daemon/daemon.h
source_file cli/update/update.cc cli/output.h
"$here/../../scripts/check-includes" "$tree"

#!/usr/bin/env bash
# Runs the web interface's browser tests (`npm test` in web/) with DOVRIK_PROGRAM naming the
# complete program of this build. Exits 77 (skipped) only for a build without the interface.
# Usage: browser_test.sh <complete program> <web folder> <npm> <folder of node>; npm empty: a build
# without the interface.
set -euo pipefail

program=${1:?usage: browser_test.sh <program> <web folder> <npm> <node folder>}
web=${2:?}
npm=${3:-}
node_dir=${4:-}
if [[ -z $npm ]]; then
  echo "SKIP: this build has no web interface (configured with DOVRIK_WEB_UI=OFF, or without web/)"
  exit 77
fi
[[ -x $program ]] || { echo "FAIL: $program is not built"; exit 1; }
export DOVRIK_PROGRAM=$program
export PATH=$node_dir:$PATH
cd "$web"
exec "$npm" test

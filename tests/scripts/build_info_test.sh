#!/usr/bin/env bash
# The commit and date a build reports: from git in a checkout, from the COMMIT file of a release
# tarball (filled in by git archive), and none from a placeholder git archive never expanded.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
script="$here/../../cmake/build_info.cmake"
tmp="$(mktemp -d)"
trap 'rm -rf "$tmp"' EXIT

info() { cmake -DSOURCE_DIR="$1" -P "$script" 2>&1; }
fail() { echo "$1" >&2; exit 1; }
date_re='^date=[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}Z$'

# A checkout: git's short hash of HEAD, whatever COMMIT says.
git init -q "$tmp/checkout"
printf '$Format:%%h$\n' >"$tmp/checkout/COMMIT"
echo "COMMIT export-subst" >"$tmp/checkout/.gitattributes"
git -C "$tmp/checkout" add COMMIT .gitattributes
git -C "$tmp/checkout" -c user.name=t -c user.email=t@example.invalid commit -q -m one
want="commit=$(git -C "$tmp/checkout" rev-parse --short=12 HEAD)"
got="$(info "$tmp/checkout")"
[[ "$(sed -n 1p <<<"$got")" == "$want" ]] || fail "checkout: $got"
[[ "$(sed -n 2p <<<"$got")" =~ $date_re ]] || fail "checkout date: $got"

# A release tarball made by git archive: no .git, COMMIT expanded.
mkdir "$tmp/tarball"
git -C "$tmp/checkout" archive HEAD | tar -x -C "$tmp/tarball"
[[ ! -e "$tmp/tarball/.git" ]] || fail "the archive has a .git"
got="$(info "$tmp/tarball")"
[[ "$(sed -n 1p <<<"$got")" == "commit=$(git -C "$tmp/checkout" rev-parse --short HEAD)" ]] ||
  fail "tarball: $got"

# Copied without git archive: the placeholder is no commit; the date still comes.
mkdir "$tmp/copy"
cp "$tmp/checkout/COMMIT" "$tmp/copy/"
got="$(info "$tmp/copy")"
[[ "$(sed -n 1p <<<"$got")" == "commit=" ]] || fail "placeholder: $got"
[[ "$(sed -n 2p <<<"$got")" =~ $date_re ]] || fail "copy date: $got"

# SOURCE_DATE_EPOCH fixes the date for a reproducible build.
got="$(SOURCE_DATE_EPOCH=1800000000 info "$tmp/copy")"
[[ "$(sed -n 2p <<<"$got")" == "date=2027-01-15T08:00:00Z" ]] || fail "epoch: $got"

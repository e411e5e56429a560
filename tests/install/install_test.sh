#!/usr/bin/env bash
# `cmake --install` into a temporary prefix: the tree it gives (executables, manual pages, shell
# completions, desktop entries valid under desktop-file-validate and naming the installed program,
# the icon, the documentation), the web interface inside the complete program, `dovrik version` run
# from there, the pages rendered by man, and the
# uninstall leaving no file behind. Where dpkg-deb exists, the Debian package of the same build and
# its contents.
# Usage: install_test.sh <build folder> <source folder>
set -euo pipefail
build=${1:?usage: install_test.sh <build folder> <source folder>}
src=${2:?usage: install_test.sh <build folder> <source folder>}

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
prefix="$tmp/a prefix"
export HOME=$tmp/home DOVRIK_HOME=$tmp/home ASAN_OPTIONS=detect_leaks=0
mkdir -p "$HOME"

failures=0
fail() {
  echo "FAIL $*"
  failures=$((failures + 1))
}

cmake --install "$build" --prefix "$prefix" >"$tmp/install.log"
cp "$build/install_manifest.txt" "$tmp/manifest.txt"

expected=(
  bin/dovrik bin/dovrik-native-host libexec/dovrik/dovrik libexec/dovrik/dovrik-get
  share/man/man1/dovrik.1 share/man/man1/dovrik-get.1 share/man/man1/dovrik-add.1
  share/bash-completion/completions/dovrik share/zsh/vendor-completions/_dovrik
  share/fish/vendor_completions.d/dovrik.fish
  share/applications/dovrik.desktop share/applications/dovrik-magnet.desktop
  share/applications/dovrik-dovrik.desktop share/applications/dovrik-torrent.desktop
  share/applications/dovrik-metalink.desktop
  share/icons/hicolor/scalable/apps/dovrik.svg
  share/doc/dovrik/README.md share/doc/dovrik/LICENSE
)
for f in "${expected[@]}"; do
  [[ -f "$prefix/$f" ]] || fail "not installed: $f"
done
[[ -x "$prefix/bin/dovrik" ]] || fail "bin/dovrik is not executable"

version=$("$prefix/bin/dovrik" version)
[[ $version == *"1.3.0"* ]] || fail "dovrik version from the prefix printed: $version"
# get runs in a program of its own, the rest of the tree in the complete one.
get_help=$("$prefix/bin/dovrik" get --help) || fail "dovrik get --help from the prefix failed"
[[ $get_help == *"without the daemon"* ]] || fail "dovrik get --help from the prefix printed: $get_help"
"$prefix/bin/dovrik" help daemon >/dev/null || fail "dovrik help daemon from the prefix failed"
# The web interface is inside the complete program (a build with one has its files here).
ui_index=$build/src/daemon/web_ui/files/index.html
holds_ui() { python3 -c 'import sys; sys.exit(open(sys.argv[2], "rb").read() not in open(sys.argv[1], "rb").read())' "$1" "$ui_index"; }
if [[ -f $ui_index ]]; then
  holds_ui "$prefix/libexec/dovrik/dovrik" || fail "the installed complete program lacks the web interface"
fi

for entry in "$prefix"/share/applications/*.desktop; do
  desktop-file-validate "$entry" || fail "desktop-file-validate: $entry"
  grep -qxF "Icon=dovrik" "$entry" || fail "no icon in $entry"
  exec_line=$(sed -n 's/^Exec=//p' "$entry")
  [[ $exec_line == "\"$prefix/bin/dovrik\" "* ]] || fail "Exec of $entry: $exec_line"
done
grep -qxF "MimeType=x-scheme-handler/magnet;" "$prefix/share/applications/dovrik-magnet.desktop" ||
  fail "the magnet entry does not handle magnet links"

for page in "$prefix"/share/man/man1/*.1; do
  # troff may warn of a long example line it cannot break; the page still renders.
  text=$(MANWIDTH=80 man -l -P cat "$page" 2>/dev/null) || fail "man -l $page"
  [[ $text == *NAME* && $text == *DESCRIPTION* ]] || fail "$page renders without its sections"
  case $page in
    */dovrik-native-host.1) ;;
    */dovrik.1)
      for section in FILES ENVIRONMENT "EXIT STATUS" "SEE ALSO"; do
        grep -q "^$section\$" <<<"$text" || fail "$page has no $section section"
      done
      for name in DOVRIK_HOME XDG_CONFIG_HOME XDG_STATE_HOME settings.json dovrik-get\(1\); do
        [[ $text == *"$name"* ]] || fail "$page does not name $name"
      done
      ;;
    *)
      for section in "EXIT STATUS" "SEE ALSO"; do
        grep -q "^$section\$" <<<"$text" || fail "$page has no $section section"
      done
      [[ $text == *"dovrik(1)"* ]] || fail "$page does not refer to dovrik(1)"
      ;;
  esac
done
settings_page=$(MANWIDTH=80 man -l -P cat "$prefix/share/man/man1/dovrik-settings.1" 2>/dev/null)
[[ $(tr -s ' \n' ' ' <<<"$settings_page") == *"A value is JSON"* ]] ||
  fail "dovrik-settings(1) does not say that a value is JSON"
# Each example of a page stays a line of its own.
get_page=$(MANWIDTH=200 man -l -P cat "$prefix/share/man/man1/dovrik-get.1" 2>/dev/null)
examples=$(awk '/^EXAMPLES/ {on = 1; next} /^[A-Z]/ {on = 0} on && NF' <<<"$get_page")
[[ $(grep -c . <<<"$examples") -eq 3 && $(grep -c '^ *dovrik get ' <<<"$examples") -eq 3 ]] ||
  fail "dovrik-get(1) does not keep its three examples a line each: $examples"

bash -n "$prefix/share/bash-completion/completions/dovrik" || fail "the bash completion does not parse"

cmake -DMANIFEST="$tmp/manifest.txt" -P "$src/cmake/uninstall.cmake" >/dev/null
left=$(find "$prefix" -type f -o -type l)
[[ -z $left ]] || fail "left after the uninstall: $left"

if command -v dpkg-deb >/dev/null && command -v dpkg-shlibdeps >/dev/null; then
  # Uncompressed: the test build's executables are large, and xz would take most of the time.
  deb=$(DOVRIK_DEB_COMPRESSION=none bash "$src/packaging/deb/build-deb" "$build" "$tmp/deb")
  contents=$(dpkg-deb -c "$deb")
  for f in ./usr/bin/dovrik ./usr/bin/dovrik-native-host ./usr/libexec/dovrik/dovrik \
    ./usr/libexec/dovrik/dovrik-get ./usr/share/man/man1/dovrik.1.gz \
    ./usr/share/applications/dovrik.desktop ./usr/share/doc/dovrik/copyright \
    ./usr/share/doc/dovrik/changelog.gz ./usr/share/bash-completion/completions/dovrik; do
    grep -q " $f\$" <<<"$contents" || fail "not in the package: $f"
  done
  grep -q "root/root" <<<"$contents" || fail "the package's files are not owned by root"
  depends=$(dpkg-deb -f "$deb" Depends)
  [[ $depends == *libc6* ]] || fail "the package's Depends lacks libc6: $depends"
  [[ $(dpkg-deb -f "$deb" Version) == 1.3.0 ]] || fail "the package's version"
  if [[ -f $ui_index ]]; then
    dpkg-deb --fsys-tarfile "$deb" | tar -xO ./usr/libexec/dovrik/dovrik >"$tmp/packaged-dovrik"
    holds_ui "$tmp/packaged-dovrik" || fail "the packaged complete program lacks the web interface"
  fi
  grep -q 'Exec=/usr/bin/dovrik handle -- %u' \
    <(dpkg-deb --fsys-tarfile "$deb" | tar -xO ./usr/share/applications/dovrik-magnet.desktop) ||
    fail "the packaged magnet entry does not run /usr/bin/dovrik"
else
  echo "skip: dpkg-deb or dpkg-shlibdeps not installed, no package built"
fi

if ((failures > 0)); then
  echo "$failures failures"
  exit 1
fi
echo "ok"

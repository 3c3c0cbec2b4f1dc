#!/usr/bin/env bash
# Installs the built tool into a staging directory (DESTDIR) the way `make install` does
# (stripped), under umask 000, checks that the program, the manual page and the bash completion
# land where Debian's tools look, that the program is stripped and that no directory the
# install made is writable by group or others, then uninstalls the way `make uninstall` does
# and checks that exactly those files went: a staging directory that was empty is empty again,
# files of others stay.
# Usage: install_test.sh BUILD_DIR
# Exit 0 pass, 1 fail.
set -euo pipefail

build=$(realpath "$1")
# The test's own directories; only the install runs under umask 000.
umask 022
scratch=$(mktemp -d "${TMPDIR:-/tmp}/veqlpkg-install.XXXXXX")
trap 'rm -rf "$scratch"' EXIT

fail() {
  echo "FAIL [$case_name]: $*" >&2
  exit 1
}

# Lists the files and directories under $1, one relative path a line.
tree() {
  (cd "$1" && find . -mindepth 1 | sort)
}

# name | prefix | files present before the install (relative to the staging directory)
cases=(
  "empty_stage|/usr/local|"
  "shared_dirs|/usr|usr/bin/other usr/share/man/man1/other.1.gz usr/share/bash-completion/completions/other"
)

for entry in "${cases[@]}"; do
  IFS='|' read -r case_name prefix others <<<"$entry"
  stage=$scratch/$case_name
  mkdir -p "$stage"
  for other in $others; do
    mkdir -p "$stage/$(dirname "$other")"
    echo other >"$stage/$other"
  done
  before=$(tree "$stage")

  (umask 000 && DESTDIR=$stage cmake --install "$build" --prefix "$prefix" --strip) \
    >"$scratch/install.log" || fail "cmake --install failed: $(cat "$scratch/install.log")"
  root=$stage$prefix
  [ -x "$root/bin/veqlpkg" ] || fail "no executable $prefix/bin/veqlpkg"
  ! readelf -S "$root/bin/veqlpkg" | grep -q ' \.symtab ' || fail "the program is not stripped"
  open_dirs=$(find "$stage" -mindepth 1 -type d -perm /022 -printf '%m %P\n')
  [ -z "$open_dirs" ] || fail "directories writable by group or others:"$'\n'"$open_dirs"
  version=$("$root/bin/veqlpkg" --version) || fail "the installed program does not run"
  [ "$version" = "$("$build/veqlpkg" --version)" ] || fail "installed program says '$version'"
  gzip -t "$root/share/man/man1/veqlpkg.1.gz" || fail "no compressed manual page in man1"
  grep -q '^_veqlpkg()' "$root/share/bash-completion/completions/veqlpkg" ||
    fail "no completion in share/bash-completion/completions"

  DESTDIR=$stage cmake -DPREFIX="$prefix" -P "$build/veqlpkg_uninstall.cmake" \
    >"$scratch/uninstall.log" || fail "uninstall failed: $(cat "$scratch/uninstall.log")"
  after=$(tree "$stage")
  [ "$after" = "$before" ] ||
    fail "after uninstall the staging directory holds:"$'\n'"$after"$'\n'"instead of:"$'\n'"$before"
done
echo "install: ${#cases[@]} install and uninstall runs leave the staging directory as before"

#!/usr/bin/env bash
# Builds the Debian package with CPack into a scratch directory, unpacks it with dpkg-deb -x,
# runs the unpacked program and checks the control fields (Depends must name the package of
# every library the program links) and the list of files.
# Usage: deb_test.sh CPACK BUILD_DIR VERSION
# Exit 0 pass, 1 fail, 77 skipped (dpkg-dev is not installed).
set -euo pipefail
export LC_ALL=C

cpack=$1
build=$(realpath "$2")
version=$3
for cmd in dpkg-deb dpkg-shlibdeps readelf; do
  if ! command -v "$cmd" >/dev/null; then
    echo "SKIP: $cmd is not installed (scripts/install-deps.sh installs it)"
    exit 77
  fi
done
scratch=$(mktemp -d "${TMPDIR:-/tmp}/veqlpkg-deb.XXXXXX")
trap 'rm -rf "$scratch"' EXIT

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

"$cpack" --config "$build/CPackConfig.cmake" -B "$scratch/out" >"$scratch/cpack.log" 2>&1 ||
  fail "cpack failed: $(cat "$scratch/cpack.log")"
deb=$scratch/out/veqlpkg_${version}_$(dpkg --print-architecture).deb
[ -f "$deb" ] || fail "no $(basename "$deb"); cpack made: $(ls "$scratch/out")"

dpkg-deb -x "$deb" "$scratch/root"
got=$("$scratch/root/usr/bin/veqlpkg" --version) || fail "the unpacked program does not run"
[ "$got" = "Version:  $version" ] || fail "the unpacked program says '$got'"

# The files, with their modes; directories are implied.
files=$(dpkg-deb -c "$deb" | awk '$1 !~ /^d/ { print $1, $2, $6 }')
want="-rwxr-xr-x root/root ./usr/bin/veqlpkg
-rw-r--r-- root/root ./usr/share/bash-completion/completions/veqlpkg
-rw-r--r-- root/root ./usr/share/man/man1/veqlpkg.1.gz"
[ "$files" = "$want" ] || fail "files in the package:"$'\n'"$files"$'\n'"expected:"$'\n'"$want"
zcat "$scratch/root/usr/share/man/man1/veqlpkg.1.gz" | cmp -s - "$build/doc/veqlpkg.1" ||
  fail "the packaged manual page is not the built one"
cmp -s "$scratch/root/usr/share/bash-completion/completions/veqlpkg" "$build/completion/veqlpkg" ||
  fail "the packaged completion is not the built one"

field() {
  dpkg-deb -f "$deb" "$1"
}
[ "$(field Package)" = veqlpkg ] || fail "Package: $(field Package)"
[ "$(field Version)" = "$version" ] || fail "Version: $(field Version)"
[ "$(field Architecture)" = "$(dpkg --print-architecture)" ] ||
  fail "Architecture: $(field Architecture)"
[ "$(field Section)" = admin ] || fail "Section: $(field Section)"
[ -n "$(field Maintainer)" ] || fail "no Maintainer"
[ -n "$(field Description)" ] || fail "no Description"

# Every shared library the program needs directly is provided by a package named in Depends.
depends=" $(field Depends | sed 's/ ([^)]*)//g; s/,/ /g') "
binary=$scratch/root/usr/bin/veqlpkg
needed=$(readelf -d "$binary" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p')
[ -n "$needed" ] || fail "readelf found no NEEDED entries"
for soname in $needed; do
  path=$(ldd "$binary" | awk -v so="$soname" '$1 == so { print $3 }')
  [ -n "$path" ] || fail "ldd does not resolve $soname"
  owner=""
  for candidate in "$path" "$(realpath "$path")" "/usr$path" "${path#/usr}"; do
    owner=$(dpkg-query -S "$candidate" 2>/dev/null | sed -n '1s/:.*//p') && [ -n "$owner" ] && break
  done
  [ -n "$owner" ] || fail "no package owns $path"
  owner=${owner%%,*}
  [[ $depends == *" ${owner%%:*} "* ]] || fail "Depends ($depends) lacks $owner for $soname"
done
echo "deb: $(basename "$deb") unpacks, runs and depends on the packages of: $needed" | tr '\n' ' '
echo

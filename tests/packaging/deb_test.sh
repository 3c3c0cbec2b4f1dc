#!/usr/bin/env bash
# Builds the Debian package with CPack into a scratch directory under umask 000, unpacks it
# with dpkg-deb -x, runs the unpacked program and checks the control fields (Depends must name
# the package of every library the program links), the list of files with their modes (no
# directory writable by group or others, whatever the builder's umask), the copyright file and
# the changelog, and lintian's verdict: no error, no warning, overrides only for the spellings
# the program keeps, and in a Release build none of the hardening tags.
# Usage: deb_test.sh CPACK BUILD_DIR VERSION SOURCE_DIR
# Exit 0 pass, 1 fail, 77 skipped (dpkg-dev is not installed, or lintian is not: then after
# every other check).
set -euo pipefail
export LC_ALL=C

cpack=$1
build=$(realpath "$2")
version=$3
source=$(realpath "$4")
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

# The directories CPack makes while staging the package must not take the umask's modes.
(umask 000 && "$cpack" --config "$build/CPackConfig.cmake" -B "$scratch/out") \
  >"$scratch/cpack.log" 2>&1 || fail "cpack failed: $(cat "$scratch/cpack.log")"
deb=$scratch/out/veqlpkg_${version}_$(dpkg --print-architecture).deb
[ -f "$deb" ] || fail "no $(basename "$deb"); cpack made: $(ls "$scratch/out")"

dpkg-deb -x "$deb" "$scratch/root"
got=$("$scratch/root/usr/bin/veqlpkg" --version) || fail "the unpacked program does not run"
[ "$got" = "Version:  $version" ] || fail "the unpacked program says '$got'"

# The files, with their modes; directories are implied, and none is writable by group or others.
files=$(dpkg-deb -c "$deb" | awk '$1 !~ /^d/ { print $1, $2, $6 }')
want="-rwxr-xr-x root/root ./usr/bin/veqlpkg
-rw-r--r-- root/root ./usr/share/bash-completion/completions/veqlpkg
-rw-r--r-- root/root ./usr/share/doc/veqlpkg/changelog.gz
-rw-r--r-- root/root ./usr/share/doc/veqlpkg/copyright
-rw-r--r-- root/root ./usr/share/lintian/overrides/veqlpkg
-rw-r--r-- root/root ./usr/share/man/man1/veqlpkg.1.gz"
[ "$files" = "$want" ] || fail "files in the package:"$'\n'"$files"$'\n'"expected:"$'\n'"$want"
open_dirs=$(dpkg-deb -c "$deb" |
  awk '$1 ~ /^d/ && (substr($1, 6, 1) != "-" || substr($1, 9, 1) != "-") { print $1, $6 }')
[ -z "$open_dirs" ] || fail "directories writable by group or others:"$'\n'"$open_dirs"
cmp -s "$scratch/root/usr/share/doc/veqlpkg/copyright" "$source/packaging/copyright" ||
  fail "the packaged copyright file is not packaging/copyright"
zcat "$scratch/root/usr/share/doc/veqlpkg/changelog.gz" | cmp -s - "$source/packaging/changelog" ||
  fail "the packaged changelog is not packaging/changelog"
top=$(dpkg-parsechangelog -l "$source/packaging/changelog" -S Version)
[ "$top" = "$version" ] ||
  fail "the changelog's latest entry is for $top, the package is $version: add an entry"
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

if ! command -v lintian >/dev/null; then
  echo "SKIP: lintian is not installed (scripts/install-deps.sh installs it)"
  exit 77
fi
# Info tags are shown, and the overrides that applied (O:).
lintian --display-info --show-overrides "$deb" >"$scratch/lintian.log" 2>&1 ||
  fail "lintian failed:"$'\n'"$(cat "$scratch/lintian.log")"
tags=$(grep -E '^[EWIO]: ' "$scratch/lintian.log" || true)
bad=$(grep -E '^[EW]: |: (unused|mismatched)-override ' <<<"$tags" || true)
overridden=$(grep -E '^O: ' <<<"$tags" || true)
[ -z "$bad" ] || fail "lintian:"$'\n'"$bad"
[ -n "$overridden" ] || fail "no lintian override applied; the kept spellings no longer show?"
! grep -v ': spelling-error-in-binary ' <<<"$overridden" ||
  fail "lintian overrides other than the kept spellings (above)"
# Built by clang, glibc's headers fortify too few calls (no printf family, no read) for lintian
# to count the program as fortified, though the flag is given.
if grep -q '^CMAKE_BUILD_TYPE:STRING=Release$' "$build/CMakeCache.txt"; then
  unhardened=$(grep ': hardening-' <<<"$tags" || true)
  if readelf -p .comment "$build/veqlpkg" | grep -q 'clang version'; then
    unhardened=$(grep -v ': hardening-no-fortify-functions ' <<<"$unhardened" || true)
  fi
  [ -z "$unhardened" ] || fail "a Release build without Debian's hardening:"$'\n'"$unhardened"
fi
echo "lintian: no error, no warning; $(grep -c . <<<"$overridden") kept spellings overridden"

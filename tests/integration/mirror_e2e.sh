#!/usr/bin/env bash
# End to end: mirror a sample release tree that nginx serves over TLS on a loopback port, serve
# the mirror with a second nginx, and build from the origin, the served mirror and the local
# directory (with an unusable proxy set and the mirror server stopped) - byte-identical
# installers. Then: an incremental run that fetches no package (nginx's access log), a dry run
# that writes nothing, --delete after a version change, a tampered package, a missing file
# and a symbolic link out of a local mirror refused, a signed mirror served over TLS checked
# against the right and the wrong keyring, and a run killed part-way that leaves the
# published lists naming only files that are present and match.
# Usage: mirror_e2e.sh VEQLPKG MAKE_SAMPLE_REPO. Exit 0 pass, 1 fail, 77 skipped.
set -euo pipefail

tool=$(realpath "$1")
generator=$(realpath "$2")
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
source "$here/../../scripts/demo-lib.sh"

for cmd in nginx openssl python3 curl md5sum gpg gpgv; do
  if ! command -v "$cmd" >/dev/null; then
    echo "SKIP: $cmd is not installed (scripts/install-deps.sh installs it)"
    exit 77
  fi
done

scratch=$(mktemp -d "${TMPDIR:-/tmp}/veqlpkg-e2e-mirror.XXXXXX")
chmod 755 "$scratch"  # nginx workers run as nobody when the tests run as root
ORIGIN_PID=""
MIRROR_PID=""
RUN_PID=""
finish() {
  local status=$?
  veq_stop_pid "$RUN_PID"
  veq_stop_pid "$ORIGIN_PID"
  veq_stop_pid "$MIRROR_PID"
  [ -z "${GNUPGHOME:-}" ] || gpgconf --kill all 2>/dev/null || true
  if [ "$status" -eq 0 ]; then
    rm -rf "$scratch"
  else
    echo "files of the failed run are kept in $scratch" >&2
  fi
  exit "$status"
}
trap finish EXIT

fail() {
  echo "FAIL [mirror]: $*" >&2
  if [ -f "$scratch/stdout" ]; then
    echo "--- tool stdout" >&2
    cat "$scratch/stdout" >&2
    echo "--- tool stderr" >&2
    cat "$scratch/stderr" >&2
  fi
  exit 1
}

unset HTTPS_PROXY https_proxy HTTP_PROXY http_proxy ALL_PROXY all_proxy NO_PROXY no_proxy
unset SSL_CERT_DIR SSL_CERT_FILE SOURCE_DATE_EPOCH VEQLPKG_MIRROR VEQLPKG_CACHE_DIR GNUPGHOME

# The origin: two x86-64 platforms and the catalog where the tool reads it. Below /slowrepo/
# the same release with larger packages, sent slowly, for the run that is killed part-way.
release=QAB/1.4
www=$scratch/www
"$generator" --repo-path "$release" --platforms "rhel8 ubuntu22" --packages 2 --no-arm \
  --catalog "$scratch/catalog" "$www" >/dev/null
cp "$scratch/catalog/releaseinfo.json" "$www/linuxrepo/QAB/releaseinfo.json"
"$generator" --repo-path "$release" --platforms "rhel8 ubuntu22" --packages 2 --no-arm \
  --version 14.3.0.1500 --size $((512 * 1024)) "$scratch/slow" >/dev/null
mv "$scratch/slow/linuxrepo" "$www/slowrepo"
cp "$scratch/catalog/releaseinfo.json" "$www/slowrepo/QAB/releaseinfo.json"
chmod -R a+rX "$www"

veq_make_ca "$scratch/tls" good
export SSL_CERT_FILE=$scratch/tls/good-ca.pem
VEQ_NGINX_EXTRA="location /slowrepo/ { limit_rate 256k; }" \
  veq_start_nginx "$scratch/origin" "$www" "$scratch/tls/good-server.pem" \
  "$scratch/tls/good-server.key" "$scratch/tls/good-ca.pem" "/linuxrepo/$release/latest.txt"
ORIGIN_PID=$NGINX_PID
origin=https://127.0.0.1:$NGINX_PORT/linuxrepo
origin_log=$scratch/origin/nginx-access.log
served=$www/linuxrepo
mirror=$scratch/mirror
mkdir -p "$scratch/work"

# Runs the tool in the work directory; its status goes to $status, its output to
# $scratch/stdout and $scratch/stderr.
veq() {
  status=0
  (cd "$scratch/work" && "$tool" --product ru9 --platform "rhel8 ub22" "$@") \
    </dev/null >"$scratch/stdout" 2>"$scratch/stderr" || status=$?
}
expect_status() { [ "$status" -eq "$1" ] || fail "status $status, expected $1"; }
expect_output() {  # expect_output stdout|stderr EXTENDED-REGEX
  grep -Eq -- "$2" "$scratch/$1" || fail "$1 has no line matching: $2"
}
log_lines() { wc -l <"$origin_log"; }
# Prints the origin's requests since line $1 of its access log.
requests_since() { tail -n +"$(($1 + 1))" "$origin_log"; }
# Prints a listing of a tree with sizes and modification times, to compare before and after.
tree_state() { (cd "$1" && find . -printf '%p %s %T@ %y\n' | sort); }

# The selection's files: six packages and the stub.
selection=(
  rhel8/x86_64/agent-core-14.3.0.1234-1.el8.x86_64.rpm
  rhel8/x86_64/agent-tools-14.3.0.1234-1.el8.x86_64.rpm
  rhel8/pool/main/qorvn-scripts/x86_64/qorvn-scripts-1.0.0.1-1.noarch.rpm
  ubuntu22/ub22_amd64/agent-core_14.3.0.1234_amd64.deb
  ubuntu22/ub22_amd64/agent-tools_14.3.0.1234_amd64.deb
  ubuntu22/pool/main/qorvn-scripts/qorvn-scripts_1.0.0.1_all.deb
  misc/LinuxInstaller)

# Checks that every file of the selection that the lists of mirror DIR name is there and has
# the digest md5.txt gives it: what a build from the mirror reads.
expect_consistent() {
  local dir=$1/$release line sum path
  [ -f "$dir/latest.txt" ] && [ -f "$dir/md5.txt" ] || fail "lists missing in $1"
  while read -r line; do
    case $line in
      rhel8/x86_64/*.rpm | rhel8/pool/* | ubuntu22/ub22_amd64/*.deb | ubuntu22/pool/* | misc/LinuxInstaller) ;;
      *) continue ;;
    esac
    sum=$(awk -v p="./$line" '$2 == p { print $1 }' "$dir/md5.txt")
    [ -f "$dir/$line" ] || fail "latest.txt of $1 names $line, which is missing"
    [ "$(md5sum <"$dir/$line" | cut -d' ' -f1)" = "$sum" ] ||
      fail "$line in $1 does not match md5.txt"
  done <"$dir/latest.txt"
}

# 1. The first mirror over TLS: every file of the selection, byte for byte as served.
veq --mirror "$origin" mirror "$mirror"
expect_status 0
expect_output stdout "^Repo URL: +$origin/$release\$"
expect_output stdout "^Mirror $mirror: 7 fetched, 0 kept, 0 removed, "
for path in "${selection[@]}" latest.txt md5.txt; do
  cmp -s "$served/$release/$path" "$mirror/$release/$path" || fail "$path differs from the origin"
done
cmp -s "$www/linuxrepo/QAB/releaseinfo.json" "$mirror/QAB/releaseinfo.json" ||
  fail "the catalog differs from the one loaded"
[ -z "$(find "$mirror" -name '*.veqlpkg-part')" ] || fail "temporary files left in the mirror"

# 2. Incremental: only the catalog and the two lists are asked for.
before=$(log_lines)
veq --mirror "$origin" mirror "$mirror"
expect_status 0
expect_output stdout "^Mirror $mirror: 0 fetched, 7 kept, 0 removed, 0 B fetched"
[ "$(requests_since "$before" | grep -c '"GET ')" -eq 3 ] ||
  fail "the incremental run made other requests: $(requests_since "$before")"

# 3. Dry runs write nothing: not into the mirror, and no new directory.
state=$(tree_state "$mirror")
rm "$mirror/$release/rhel8/x86_64/agent-tools-14.3.0.1234-1.el8.x86_64.rpm"
state=$(tree_state "$mirror")
veq --mirror "$origin" --dry-run --delete mirror "$mirror"
expect_status 0
expect_output stdout "^to fetch QAB/1.4/rhel8/x86_64/agent-tools-14.3.0.1234-1.el8.x86_64.rpm"
expect_output stdout "^Dry run, mirror $mirror: 1 to fetch, 6 kept, 0 to remove, 4.00 KB to fetch"
[ "$(tree_state "$mirror")" = "$state" ] || fail "the dry run changed the mirror"
veq --mirror "$origin" --dry-run mirror "$scratch/none"
expect_status 0
[ ! -e "$scratch/none" ] || fail "the dry run made the mirror directory"
veq --mirror "$origin" mirror "$mirror"
expect_output stdout "^Mirror $mirror: 1 fetched, 6 kept, 0 removed, 4.00 KB fetched"

# 4. Byte-identical installers from the origin, the served mirror and the local directory; the
# local build runs with the mirror server stopped and a proxy that answers nothing, and the
# origin sees no request from it. The mirror is signed first (a throwaway key), and the build
# from the served mirror checks the signatures over HTTPS.
export GNUPGHOME=$scratch/gnupg
mkdir -m 700 "$GNUPGHOME"
gpg --batch --quiet --pinentry-mode loopback --passphrase '' \
  --quick-gen-key "Mirror Site <mirror@example.org>" ed25519 sign never
gpg --batch --quiet --output "$scratch/site.gpg" --export mirror@example.org
gpg --batch --quiet --pinentry-mode loopback --passphrase '' \
  --quick-gen-key "Outsider <outsider@example.org>" ed25519 sign never
gpg --batch --quiet --output "$scratch/outsider.gpg" --export outsider@example.org
veq --mirror "$origin" --sign mirror@example.org mirror "$mirror"
expect_status 0
for list in QAB/releaseinfo.json "$release/latest.txt" "$release/md5.txt"; do
  gpgv --keyring "$scratch/site.gpg" "$mirror/$list.gpg" "$mirror/$list" 2>/dev/null ||
    fail "gpgv refuses the signature of $list"
done
chmod -R a+rX "$mirror"
veq_start_nginx "$scratch/mirror-server" "$mirror/.." "$scratch/tls/good-server.pem" \
  "$scratch/tls/good-server.key" "$scratch/tls/good-ca.pem" "/mirror/$release/latest.txt"
MIRROR_PID=$NGINX_PID
export SOURCE_DATE_EPOCH=1765000000
veq --mirror "$origin" --outdir "$scratch/from-origin" dl
expect_status 0
veq --mirror "https://127.0.0.1:$NGINX_PORT/mirror/" --mirror-keyring "$scratch/site.gpg" \
  --outdir "$scratch/from-served" dl
expect_status 0
veq --mirror "https://127.0.0.1:$NGINX_PORT/mirror/" --mirror-keyring "$scratch/outsider.gpg" \
  --outdir "$scratch/untrusted" dl
expect_status 1
expect_output stderr "Untrusted QAB/releaseinfo.json: key not in the keyring"
[ ! -e "$scratch/untrusted" ] || fail "a build from an untrusted mirror made its output directory"
veq_stop_pid "$MIRROR_PID"
MIRROR_PID=""
before=$(log_lines)
HTTPS_PROXY=http://127.0.0.1:9 https_proxy=http://127.0.0.1:9 \
  VEQLPKG_MIRROR="file://$mirror" veq --outdir "$scratch/from-local" dl
expect_status 0
expect_output stdout "^Repo URL: +file://$mirror/$release\$"
[ "$(log_lines)" -eq "$before" ] || fail "the local build reached the origin"
unset SOURCE_DATE_EPOCH
for dir in from-served from-local; do
  diff -r "$scratch/from-origin" "$scratch/$dir" >/dev/null ||
    fail "the installers built $dir differ from those built from the origin"
done
[ "$(ls "$scratch/from-origin" | grep -c '^LinuxInstaller')" -eq 2 ] || fail "expected two installers"

# 5. A local mirror that was tampered with, lacks a file or links out of itself: refused.
bad=$scratch/bad
cp -a "$mirror" "$bad"
printf 'X' >>"$bad/$release/rhel8/x86_64/agent-core-14.3.0.1234-1.el8.x86_64.rpm"
veq --mirror "$bad" --platform rhel8 --outdir "$scratch/bad-out" dl
expect_status 1
expect_output stderr "MD5 mismatch for package: agent-core-14.3.0.1234-1.el8.x86_64.rpm"
[ -z "$(ls "$scratch/bad-out" 2>/dev/null | grep LinuxInstaller)" ] || fail "tampered build written"
rm "$bad/$release/ubuntu22/ub22_amd64/agent-tools_14.3.0.1234_amd64.deb"
veq --mirror "$bad" --platform ub22 --outdir "$scratch/bad-out" dl
expect_status 1
expect_output stderr "QAB/1.4/ubuntu22/ub22_amd64/agent-tools_14.3.0.1234_amd64.deb"
cp "$served/$release/ubuntu22/ub22_amd64/agent-tools_14.3.0.1234_amd64.deb" "$scratch/outside.deb"
ln -s "$scratch/outside.deb" "$bad/$release/ubuntu22/ub22_amd64/agent-tools_14.3.0.1234_amd64.deb"
veq --mirror "$bad" --platform ub22 --outdir "$scratch/bad-out" dl
expect_status 1
expect_output stderr "agent-tools_14.3.0.1234_amd64.deb resolves outside the mirror"
printf '../../../../etc/passwd.rpm\n' >>"$www/linuxrepo/$release/latest.txt"
veq --mirror "$origin" mirror "$bad"
expect_status 1
expect_output stderr "Refused path in latest.txt: \.\./\.\./"
cmp -s "$bad/$release/latest.txt" "$mirror/$release/latest.txt" || fail "a refused list was published"
sed -i '$d' "$www/linuxrepo/$release/latest.txt"

# 6. --delete after a version change at the origin: the old packages go, the stub, the lists,
# a symbolic link and its target stay.
"$generator" --repo-path "$release" --platforms "rhel8 ubuntu22" --packages 2 --no-arm \
  --version 14.3.0.1300 "$www" >/dev/null
chmod -R a+rX "$www"
ln -s "$scratch/outside.deb" "$mirror/$release/ubuntu22/link.deb"
veq --mirror "$origin" --delete mirror "$mirror"
expect_status 0
expect_output stdout "^removed  QAB/1.4/rhel8/x86_64/agent-core-14.3.0.1234-1.el8.x86_64.rpm"
expect_output stdout "^Mirror $mirror: 4 fetched, 3 kept, 4 removed, "
[ -z "$(find "$mirror/$release" -name '*14.3.0.1234*')" ] || fail "old packages left behind"
[ -L "$mirror/$release/ubuntu22/link.deb" ] && [ -f "$scratch/outside.deb" ] ||
  fail "--delete touched a symbolic link or its target"
expect_consistent "$mirror"

# 7. A run killed part-way (slow packages): the lists in place still name only files that are
# there and match, and a build from the mirror still works.
(cd "$scratch/work" && exec "$tool" --product ru9 --platform "rhel8 ub22" \
  --mirror "${origin%/linuxrepo}/slowrepo" \
  mirror "$mirror") </dev/null >"$scratch/stdout" 2>"$scratch/stderr" &
RUN_PID=$!
for ((i = 0; i < 100; i++)); do
  [ -n "$(find "$mirror" -name '*.veqlpkg-part' -size +1k 2>/dev/null)" ] && break
  sleep 0.05
done
sleep 0.5
kill -KILL "$RUN_PID"
wait "$RUN_PID" 2>/dev/null || true
RUN_PID=""
expect_consistent "$mirror"
grep -q '14.3.0.1300' "$mirror/$release/latest.txt" || fail "the killed run published its lists"
veq --mirror "$mirror" --platform rhel8 --outdir "$scratch/after-kill" dl
expect_status 0
echo "PASS: mirror"

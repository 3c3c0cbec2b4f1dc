#!/usr/bin/env bash
# The demo behind `make demo`: serves a generated sample release tree with nginx over TLS on a
# free port of 127.0.0.1 (private CA made at start, trusted through SSL_CERT_FILE only), then
# runs veqlpkg as an administrator would: ls, dl for two platforms, dl --uber, ex of a built
# installer and rp of an installer that carries a customer's management files.
# Usage: scripts/demo.sh [BUILD_DIR]   (BUILD_DIR holds veqlpkg and tests/make_sample_repo)
# Everything lands in BUILD_DIR/demo; nginx serves a copy of the tree from a scratch directory
# (see below), and is stopped by its PID and that copy removed however the script ends. It ends
# with how to start the same repository again (`make demo-serve`) and the commands to try.
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
source "$here/demo-lib.sh"

build=$(cd "${1:-build}" && pwd)
tool=$build/veqlpkg
generator=$build/tests/make_sample_repo
for f in "$tool" "$generator"; do
  [ -x "$f" ] || { echo "demo: $f is missing; build it first (make demo does)" >&2; exit 1; }
done
for cmd in nginx openssl python3 curl tar gzip; do
  command -v "$cmd" >/dev/null || { echo "demo: $cmd is missing; run scripts/install-deps.sh" >&2; exit 1; }
done

start=$(date +%s)
demo=$build/demo
NGINX_PID=""
served=""
finish() {
  local status=$?
  veq_stop_pid "$NGINX_PID"
  NGINX_PID=""
  [ -z "$served" ] || rm -rf "$served"
  if [ "$status" -ne 0 ]; then
    echo "demo: failed with status $status; logs and files are in $demo" >&2
  fi
  exit "$status"
}
trap finish EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

# The tool talks to 127.0.0.1 directly, whatever proxy the calling environment names.
unset HTTPS_PROXY https_proxy HTTP_PROXY http_proxy ALL_PROXY all_proxy NO_PROXY no_proxy
unset SSL_CERT_DIR

rm -rf "$demo"
mkdir -p "$demo"/{tls,nginx,www,catalog,customer,work}

step() { printf '\n==> %s\n' "$*"; }

step "Sample release tree (VEQ14.3RU9 at /linuxrepo/QAB/1.4) and the test catalog"
"$generator" --repo-path QAB/1.4 --platforms "rhel8 ubuntu22 sles15" --packages 3 \
  --catalog "$demo/catalog" "$demo/www"

step "Private CA and server certificate for 127.0.0.1"
veq_make_ca "$demo/tls" demo
export SSL_CERT_FILE=$demo/tls/demo-ca.pem
echo "trusted through SSL_CERT_FILE=$SSL_CERT_FILE"

step "nginx over TLS"
# Started as root, nginx runs its workers as nobody, who may not enter the directories above
# BUILD_DIR (a home directory of mode 0700, say); they serve a copy that every user can read.
served=$(mktemp -d "${TMPDIR:-/tmp}/veqlpkg-demo-www.XXXXXX")
cp -R "$demo/www/." "$served/"
chmod -R a+rX "$served"
veq_start_nginx "$demo/nginx" "$served" "$demo/tls/demo-server.pem" \
  "$demo/tls/demo-server.key" "$SSL_CERT_FILE" /linuxrepo/QAB/1.4/latest.txt
repo=https://127.0.0.1:$NGINX_PORT/linuxrepo
echo "nginx PID $NGINX_PID serves $served at $repo"
echo "(a copy of $demo/www, removed when the demo ends)"

step "A customer's installer with four management files"
veq_make_customer_installer "$demo/customer/LinuxInstaller_ZAVI" "$demo/customer"
ls -l "$demo/customer/LinuxInstaller_ZAVI"

# Runs the tool in the work directory with the test catalog (each run shows the catalog
# notice and pauses two seconds), no terminal input, and the demo's repository.
veq() {
  local shown="veqlpkg --inputdir $demo/catalog" arg
  for arg in "$@"; do
    case $arg in *[[:space:]]*) shown+=" \"$arg\"" ;; *) shown+=" $arg" ;; esac
  done
  printf '\n$ %s\n' "$shown"
  (cd "$demo/work" && "$tool" --inputdir "$demo/catalog" "$@" </dev/null)
}

step "ls: the packages of two platforms"
veq --repo_url "$repo" --product ru9 --platform "rhel8 ub22" ls

step "dl: one unmanaged installer per platform"
veq --repo_url "$repo" --product ru9 --platform "rhel8 ub22" dl

step "dl --uber: one combined installer for three platforms"
veq --repo_url "$repo" --product ru9 --platform "rhel8 ub22 sles15" --uber dl

out=$demo/work/REZURazeduv
rhel8=$(ls "$out"/LinuxInstaller_unmanaged.rhel8.* | head -n 1)

step "ex: unpack the rhel8 installer"
veq ex "$rhel8"
extracted=$(ls -d "$out"/ext* | head -n 1)

step "rp: managed installers with the customer's management files"
veq --repo_url "$repo" --product ru9 --platform "rhel8 ub22" \
  --outdir "$demo/managed" rp "$demo/customer/LinuxInstaller_ZAVI"

step "check and inspect: a managed installer read without writing anything"
managed_rhel8=$(ls "$demo"/managed/LinuxInstaller.*rhel8* | head -n 1)
veq check "$managed_rhel8"
veq inspect "$managed_rhel8"

# Lists the bundle behind the repository's stub in an installer.
stub_size=$(stat -c %s "$demo/www/linuxrepo/QAB/1.4/misc/LinuxInstaller")
bundle_of() { tail -c +"$((stub_size + 1))" "$1" | tar -tzf - | tr '\n' ' '; echo; }

step "Checks"
for dir in "$out" "$demo/managed"; do
  while read -r sum name; do
    actual=$(md5sum "$dir/$name" | cut -d' ' -f1)
    [ "$actual" = "$sum" ] || { echo "demo: MD5SUMS does not match $dir/$name" >&2; exit 1; }
    echo "MD5 ok: $name"
  done <"$dir/MD5SUMS"
done
cmp -s "$extracted/LinuxInstaller" "$demo/www/linuxrepo/QAB/1.4/misc/LinuxInstaller"
echo "the extracted stub equals the repository's stub"
for f in "$demo"/managed/LinuxInstaller.*; do
  tail -c +"$((stub_size + 1))" "$f" | tar -xzOf - manifest | grep -q '^product_version=14.3RU9$'
done
echo "the managed installers carry the customer's manifest, rewritten for 14.3RU9"

step "Results"
echo "Unmanaged installers and MD5SUMS: $out"
ls -l "$out"
echo
echo "Extracted tree of $(basename "$rhel8"): $extracted"
(cd "$extracted" && find . -type f | sort)
echo
echo "Managed installers and MD5SUMS: $demo/managed"
ls -l "$demo/managed"
for f in "$demo"/managed/LinuxInstaller.*; do
  printf '%s bundle: ' "$(basename "$f")"
  bundle_of "$f"
done
echo
echo "Server files (config, logs): $demo/nginx; certificates: $demo/tls"

veq_stop_pid "$NGINX_PID"
NGINX_PID=""
rm -rf "$served"
served=""
echo "nginx stopped; demo finished in $(($(date +%s) - start)) s"

step "Try it yourself"
veq_demo_try_it "$build" "$NGINX_PORT"

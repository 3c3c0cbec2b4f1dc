#!/usr/bin/env bash
# Byte-for-byte record of what the tool prints: every case runs the built tool against a
# sample release tree served by nginx over TLS on a loopback port, and its exit status,
# standard output and standard error are compared with tests/integration/golden/<case>.out
# after the parts that change from run to run (scratch path, port, random directory digits,
# time stamps, log-line dates, connection timings) are replaced by fixed marks.
# Usage: golden_outputs.sh check|record VEQLPKG MAKE_SAMPLE_REPO [CASE...]
# Exit 0 pass, 1 fail, 77 skipped (nginx is not installed). `record` rewrites the expected
# files; run it only for a change of output that is meant.
set -euo pipefail

mode=$1
tool=$(realpath "$2")
generator=$(realpath "$3")
shift 3
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
expected_dir=$here/golden
source "$here/../../scripts/demo-lib.sh"

for cmd in nginx openssl python3 curl tar gzip; do
  if ! command -v "$cmd" >/dev/null; then
    echo "SKIP: $cmd is not installed (scripts/install-deps.sh installs it)"
    exit 77
  fi
done

scratch=$(mktemp -d "${TMPDIR:-/tmp}/veqlpkg-golden.XXXXXX")
chmod 755 "$scratch"  # nginx workers run as nobody when the tests run as root
NGINX_PID=""
finish() {
  local status=$?
  veq_stop_pid "$NGINX_PID"
  if [ "$status" -eq 0 ]; then rm -rf "$scratch"; else echo "files kept in $scratch" >&2; fi
  exit "$status"
}
trap finish EXIT

# The repository host of the build is never reached: its catalog download fails at once
# through a proxy that refuses connections, while 127.0.0.1 is reached directly.
unset SSL_CERT_DIR ALL_PROXY all_proxy SOURCE_DATE_EPOCH
export HTTPS_PROXY=http://127.0.0.1:1 HTTP_PROXY=http://127.0.0.1:1
export https_proxy=$HTTPS_PROXY http_proxy=$HTTP_PROXY NO_PROXY=127.0.0.1 no_proxy=127.0.0.1
export TZ=UTC LC_ALL=C

"$generator" --repo-path QAB/1.4 --platforms "rhel8 ubuntu22 sles15" --packages 2 \
  --catalog "$scratch/catalog" "$scratch/www" >/dev/null
veq_make_ca "$scratch/tls" golden
export SSL_CERT_FILE=$scratch/tls/golden-ca.pem
veq_start_nginx "$scratch/nginx" "$scratch/www" "$scratch/tls/golden-server.pem" \
  "$scratch/tls/golden-server.key" "$SSL_CERT_FILE" /linuxrepo/QAB/1.4/latest.txt
repo=https://127.0.0.1:$NGINX_PORT/linuxrepo
catalog=$scratch/catalog

# A customer installer whose bytes never change: a binary stub and one gzip'd tar of the four
# management files with fixed times and owners.
fixtures=$scratch/fixtures
mkdir -p "$fixtures/files"
printf 'product_id=ZAVI\nproduct_version=14.1\nproxy_host=proxy.corp.example\n' \
  >"$fixtures/files/manifest"
printf '<vantrel server="zavi.corp.example"/>\n' >"$fixtures/files/vantrel.xml"
printf 'licence 0042\n' >"$fixtures/files/veq.slf"
printf 'serdef v1\n' >"$fixtures/files/serdef.dat"
{
  printf '\177ELF\002\001\001\000customer stub\n'
  head -c 1024 /dev/zero
  tar -C "$fixtures/files" --mtime=@1700000000 --owner=0 --group=0 --numeric-owner \
    --format=gnu -cf - manifest vantrel.xml veq.slf serdef.dat | gzip -n -6
} >"$fixtures/LinuxInstaller_cust"
printf '#!/bin/sh\necho not an installer\n' >"$fixtures/script.sh"
printf '\177ELF\002\001\001\000no payload here\n' >"$fixtures/nopayload"

# The cases: a name and the tool's arguments (one shell-quoted line, evaluated in the case's
# own directory with $repo, $catalog and $fixtures set).
cases=(
  "help|-h"
  "version|--version"
  "arch_rejected|--arch sparc ls"
  "unknown_option|--inputdir $catalog --bogus ls"
  "no_command|--inputdir $catalog"
  "invalid_command|--inputdir $catalog foo bar"
  "unknown_product|--inputdir $catalog --product ru99 --platform el8 ls"
  "invalid_platform|--inputdir $catalog --repo_url $repo --product ru9 --platform 'el8 ub14' ls"
  "missing_platform|--inputdir $catalog --repo_url $repo --product ru9 ls"
  "retry_count|--inputdir $catalog --repo_url $repo --product ru9 --platform el8 --download_retry_count 11 ls"
  "bad_repo_url|--inputdir $catalog --repo_url 'http://bad host/' --platform el8 ls"
  "not_found|--inputdir $catalog --repo_url $repo/missing --product ru9 --platform el8 ls"
  "catalog_download_failed|--platform el8 ls"
  "ls|--inputdir $catalog --repo_url $repo --product ru9 --platform 'rhel8 ub22 sles15' ls"
  "ls_debug|--inputdir $catalog --repo_url $repo --product ru9 --debug --platform el8 ls"
  "dl|--inputdir $catalog --repo_url $repo --product ru9 --platform 'rhel8 ub22' dl"
  "dl_verbose|--inputdir $catalog --repo_url $repo --product ru9 --verbose --platform sles15 dl"
  "dl_uber_quiet|--inputdir $catalog --repo_url $repo --product ru9 --quiet --uber --platform all dl"
  "dl_arm|--inputdir $catalog --repo_url $repo --product ru9 --arch arm64 --platform 'ub22 rhel8' dl"
  "ex|--inputdir $catalog ex $fixtures/LinuxInstaller_cust"
  "ex_verbose|--inputdir $catalog --verbose ex $fixtures/LinuxInstaller_cust"
  "ex_no_payload|--inputdir $catalog ex $fixtures/nopayload"
  "ex_script|--inputdir $catalog ex $fixtures/script.sh"
  "rp_missing|--inputdir $catalog --repo_url $repo --product ru9 --platform el8 rp $fixtures/absent"
  "rp|--inputdir $catalog --repo_url $repo --product ru9 --platform 'rhel8 ub22' rp $fixtures/LinuxInstaller_cust"
  "rp_uber_verbose|--inputdir $catalog --repo_url $repo --product ru9 --uber --verbose --platform 'el8 sles15' rp $fixtures/LinuxInstaller_cust"
)

# Replaces what changes from run to run by fixed marks.
normalize() {
  sed -E \
    -e "s#$scratch#@SCRATCH@#g" \
    -e "s#127\.0\.0\.1:$NGINX_PORT#127.0.0.1:@PORT@#g" \
    -e 's#(tmp-relinfo|tmp|ext)[0-9]+#\1@N@#g' \
    -e 's#\.[0-9]{12}($|[^0-9])#.@STAMP@\1#g' \
    -e 's#^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} #@DATE@ @TIME@ #' \
    -e 's#after [0-9]+ ms#after @N@ ms#g'
}

run_case() {
  local name=$1 args=$2 dir=$scratch/cases/$1 status=0
  mkdir -p "$dir"
  (cd "$dir" && eval "\"$tool\" $args") </dev/null >"$dir.stdout" 2>"$dir.stderr" || status=$?
  {
    echo "status: $status"
    echo "--- stdout"
    normalize <"$dir.stdout"
    echo "--- stderr"
    normalize <"$dir.stderr"
  } >"$dir.out"
}

selected=("$@")
pids=()
names=()
for entry in "${cases[@]}"; do
  name=${entry%%|*}
  if [ ${#selected[@]} -gt 0 ] && [[ " ${selected[*]} " != *" $name "* ]]; then continue; fi
  run_case "$name" "${entry#*|}" &
  pids+=($!)
  names+=("$name")
done
for pid in "${pids[@]}"; do wait "$pid"; done

failed=0
for name in "${names[@]}"; do
  got=$scratch/cases/$name.out
  want=$expected_dir/$name.out
  if [ "$mode" = record ]; then
    cp "$got" "$want"
  elif ! diff -u --label "expected $name" --label "actual $name" "$want" "$got"; then
    failed=1
  fi
done
[ "$failed" -eq 0 ] || { echo "FAIL: output differs from tests/integration/golden" >&2; exit 1; }
echo "PASS: ${#names[@]} cases"

#!/usr/bin/env bash
# End-to-end runs of the built tool against a sample release tree that nginx serves over TLS
# on a free loopback port, with a private CA trusted through SSL_CERT_FILE; the proxy cases put
# tinyproxy in between; trust runs ls --json, a dry run and two reproducible builds; cache_resume
# resumes a transfer broken at 60 % from the cache. Every case
# makes its own scratch directory, servers, configuration and logs, and stops its servers by
# PID on the way out.
# Usage: nginx_e2e.sh CASE VEQLPKG MAKE_SAMPLE_REPO
# CASE: dl_ex | rp | proxy | no_proxy | untrusted_cert | trust | cache_resume. Exit 0 pass, 1
# fail, 77 skipped (the servers are not installed).
set -euo pipefail

case_name=$1
tool=$(realpath "$2")
generator=$(realpath "$3")
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
source "$here/../../scripts/demo-lib.sh"

needs=(nginx openssl python3 curl tar gzip md5sum)
case $case_name in proxy | no_proxy) needs+=(tinyproxy) ;; esac
for cmd in "${needs[@]}"; do
  if ! command -v "$cmd" >/dev/null; then
    echo "SKIP: $cmd is not installed (scripts/install-deps.sh installs it)"
    exit 77
  fi
done

scratch=$(mktemp -d "${TMPDIR:-/tmp}/veqlpkg-e2e-$case_name.XXXXXX")
chmod 755 "$scratch"  # nginx workers run as nobody when the tests run as root
NGINX_PID=""
TINYPROXY_PID=""
finish() {
  local status=$?
  veq_stop_pid "$NGINX_PID"
  veq_stop_pid "$TINYPROXY_PID"
  if [ "$status" -eq 0 ]; then
    rm -rf "$scratch"
  else
    echo "files of the failed case are kept in $scratch" >&2
  fi
  exit "$status"
}
trap finish EXIT

fail() {
  echo "FAIL [$case_name]: $*" >&2
  if [ -f "$scratch/stdout" ]; then
    echo "--- tool stdout" >&2
    cat "$scratch/stdout" >&2
    echo "--- tool stderr" >&2
    cat "$scratch/stderr" >&2
  fi
  exit 1
}

# The tool's traffic goes where each case says, whatever the calling environment holds.
unset HTTPS_PROXY https_proxy HTTP_PROXY http_proxy ALL_PROXY all_proxy NO_PROXY no_proxy
unset SSL_CERT_DIR SSL_CERT_FILE SOURCE_DATE_EPOCH

# A small x86-64 tree of two platforms, the test catalog and nginx serving the tree. The resume
# case gets packages of 4 MiB from a server that sends 2 MiB a second per connection.
release=/linuxrepo/QAB/1.4
size_args=()
if [ "$case_name" = cache_resume ]; then
  size_args=(--size $((4 * 1024 * 1024)))
  export VEQ_NGINX_EXTRA="limit_rate 2m;"
fi
"$generator" --repo-path QAB/1.4 --platforms "rhel8 ubuntu22" --packages 2 --no-arm \
  "${size_args[@]}" --catalog "$scratch/catalog" "$scratch/www" >/dev/null
served=$scratch/www$release
veq_make_ca "$scratch/tls" good
veq_start_nginx "$scratch/nginx" "$scratch/www" "$scratch/tls/good-server.pem" \
  "$scratch/tls/good-server.key" "$scratch/tls/good-ca.pem" "$release/latest.txt"
repo=https://127.0.0.1:$NGINX_PORT/linuxrepo
export SSL_CERT_FILE=$scratch/tls/good-ca.pem
stub_size=$(stat -c %s "$served/misc/LinuxInstaller")
management=(manifest vantrel.xml veq.slf serdef.dat)
mkdir -p "$scratch/work"

# Runs the tool in the work directory with the test catalog and no terminal input; its status
# goes to $status, its output to $scratch/stdout and $scratch/stderr.
veq() {
  status=0
  (cd "$scratch/work" && "$tool" --inputdir "$scratch/catalog" "$@") \
    </dev/null >"$scratch/stdout" 2>"$scratch/stderr" || status=$?
}

expect_status() {
  [ "$status" -eq "$1" ] || fail "status $status, expected $1"
}

expect_output() {  # expect_output stdout|stderr EXTENDED-REGEX
  grep -Eq -- "$2" "$scratch/$1" || fail "$1 has no line matching: $2"
}

# Prints the one file matching a glob, failing when there is not exactly one.
only_file() {
  local matches=()
  mapfile -t matches < <(compgen -G "$1" || true)
  [ "${#matches[@]}" -eq 1 ] || fail "expected one file for $1, found ${#matches[@]}"
  echo "${matches[0]}"
}

# Checks that every MD5SUMS line of DIR names a file there with that digest, and that it has
# COUNT lines.
expect_md5sums() {
  local dir=$1 count=$2 sum name lines=0
  [ -f "$dir/MD5SUMS" ] || fail "no MD5SUMS in $dir"
  while read -r sum name; do
    [ "$(md5sum "$dir/$name" | cut -d' ' -f1)" = "$sum" ] || fail "MD5SUMS line wrong for $name"
    lines=$((lines + 1))
  done <"$dir/MD5SUMS"
  [ "$lines" -eq "$count" ] || fail "MD5SUMS has $lines lines, expected $count"
}

# Unpacks the bundle behind the repository stub of INSTALLER into DIR, after checking that
# the installer starts with that stub byte for byte and is mode 0700.
unpack_installer() {
  local installer=$1 dir=$2
  [ "$(stat -c %a "$installer")" = 700 ] || fail "$installer is not mode 0700"
  cmp -s <(head -c "$stub_size" "$installer") "$served/misc/LinuxInstaller" ||
    fail "$installer does not start with the repository's stub"
  mkdir -p "$dir"
  tail -c +"$((stub_size + 1))" "$installer" | tar -xzf - -C "$dir" ||
    fail "the bundle of $installer does not unpack"
}

# The x86-64 package files the sample tree offers per platform: its newest builds only.
declare -A packages=(
  [rhel8]="rhel8/x86_64/agent-core-14.3.0.1234-1.el8.x86_64.rpm
           rhel8/x86_64/agent-tools-14.3.0.1234-1.el8.x86_64.rpm
           rhel8/pool/main/qorvn-scripts/x86_64/qorvn-scripts-1.0.0.1-1.noarch.rpm"
  [ubuntu22]="ubuntu22/ub22_amd64/agent-core_14.3.0.1234_amd64.deb
              ubuntu22/ub22_amd64/agent-tools_14.3.0.1234_amd64.deb
              ubuntu22/pool/main/qorvn-scripts/qorvn-scripts_1.0.0.1_all.deb")

# Checks that DIR holds exactly the packages of PLATFORM, byte for byte as served, plus the
# four management files and an md5sum.txt that matches them all.
expect_bundle() {
  local dir=$1 platform=$2 want=() path
  for path in ${packages[$platform]}; do
    want+=("$(basename "$path")")
    cmp -s "$served/$path" "$dir/$(basename "$path")" ||
      fail "$(basename "$path") in the $platform bundle differs from the served file"
  done
  want+=("${management[@]}" md5sum.txt)
  [ "$(cd "$dir" && ls | sort)" = "$(printf '%s\n' "${want[@]}" | sort)" ] ||
    fail "bundle of $platform holds: $(cd "$dir" && ls | tr '\n' ' ') expected: ${want[*]}"
  (cd "$dir" && md5sum -c --quiet md5sum.txt >/dev/null) || fail "md5sum.txt of $platform is wrong"
}

# A dl run for one platform that must succeed; leaves its installer in $scratch/out.
dl_one_platform() {
  veq --outdir "$scratch/out" --repo_url "$repo" --product ru9 --platform el8 dl
  expect_status 0
  only_file "$scratch/out/LinuxInstaller_unmanaged.rhel8.x86_64.veq14.3ru9.*" >/dev/null
}

twelve_digits='[0-9]{12}'

case $case_name in
dl_ex)
  veq --outdir "$scratch/out" --repo_url "$repo" --product ru9 --platform "rhel8 ub22" dl
  expect_status 0
  rhel8=$(only_file "$scratch/out/LinuxInstaller_unmanaged.rhel8.x86_64.veq14.3ru9.*")
  ub22=$(only_file "$scratch/out/LinuxInstaller_unmanaged.ubuntu22.amd64.veq14.3ru9.*")
  [[ $rhel8 =~ \.veq14\.3ru9\.$twelve_digits$ ]] || fail "time stamp missing in $rhel8"
  expect_output stdout "^RHEL8 Installer: $rhel8\$"
  expect_output stdout "^UBUNTU22 Installer: $ub22\$"
  expect_md5sums "$scratch/out" 2
  unpack_installer "$rhel8" "$scratch/bundle-rhel8"
  unpack_installer "$ub22" "$scratch/bundle-ub22"
  expect_bundle "$scratch/bundle-rhel8" rhel8
  expect_bundle "$scratch/bundle-ub22" ubuntu22
  grep -q "GET $release/md5.txt " "$scratch/nginx/nginx-access.log" ||
    fail "nginx did not serve md5.txt"
  [ -z "$(ls -d "$scratch"/out/tmp* "$scratch"/work/tmp-relinfo* 2>/dev/null)" ] ||
    fail "temporary directories left behind"

  veq --outdir "$scratch/out" ex "$rhel8"
  expect_status 0
  extracted=$(only_file "$scratch/out/ext*")
  expect_output stdout "^Extracted 1 payloads to $extracted\$"
  cmp -s "$extracted/LinuxInstaller" "$served/misc/LinuxInstaller" ||
    fail "the extracted stub differs from the repository's"
  rm "$extracted/LinuxInstaller"
  expect_bundle "$extracted" rhel8
  ;;

rp)
  veq_make_customer_installer "$scratch/LinuxInstaller_cust" "$scratch/customer"
  veq --outdir "$scratch/out" --repo_url "$repo" --product ru9 --platform "rhel8 ub22" \
    rp "$scratch/LinuxInstaller_cust"
  expect_status 0
  expect_output stdout '^Copying ZAVI credentials \['
  rhel8=$(only_file "$scratch/out/LinuxInstaller.rhel8.x86_64.veq14.3ru9.*")
  ub22=$(only_file "$scratch/out/LinuxInstaller.ubuntu22.amd64.veq14.3ru9.*")
  expect_output stdout "^RHEL8 ZAVI Installer: $rhel8\$"
  expect_output stdout "^UBUNTU22 ZAVI Installer: $ub22\$"
  expect_md5sums "$scratch/out" 2
  for pair in "rhel8 $rhel8" "ubuntu22 $ub22"; do
    read -r platform installer <<<"$pair"
    unpack_installer "$installer" "$scratch/bundle-$platform"
    expect_bundle "$scratch/bundle-$platform" "$platform"
    for f in vantrel.xml veq.slf serdef.dat; do
      cmp -s "$scratch/customer/files/$f" "$scratch/bundle-$platform/$f" ||
        fail "$f in the $platform installer is not the customer's"
    done
    # The manifest keeps the customer's lines and names the repository's product version.
    expected=$(sed 's/^product_version=.*/product_version=14.3RU9/' \
      "$scratch/customer/files/manifest")
    [ "$(cat "$scratch/bundle-$platform/manifest")" = "$expected" ] ||
      fail "manifest of the $platform installer: $(cat "$scratch/bundle-$platform/manifest")"
  done
  ;;

proxy | no_proxy)
  veq_start_tinyproxy "$scratch/proxy" "$NGINX_PORT"
  export HTTPS_PROXY=http://127.0.0.1:$TINYPROXY_PORT
  if [ "$case_name" = no_proxy ]; then export NO_PROXY=127.0.0.1; fi
  dl_one_platform
  # tinyproxy logs every request it reads as "Request (file descriptor N): <request line>".
  requests=$(grep -c 'Request (file descriptor' "$TINYPROXY_LOG" || true)
  if [ "$case_name" = proxy ]; then
    grep -Eq "Request \(file descriptor [0-9]+\): CONNECT 127\.0\.0\.1:$NGINX_PORT " \
      "$TINYPROXY_LOG" || fail "tinyproxy's log shows no CONNECT to nginx: $(cat "$TINYPROXY_LOG")"
  else
    [ "$requests" -eq 0 ] ||
      fail "traffic went through the proxy despite NO_PROXY: $(cat "$TINYPROXY_LOG")"
    grep -q "GET $release/misc/LinuxInstaller " "$scratch/nginx/nginx-access.log" ||
      fail "nginx did not serve the stub"
  fi
  ;;

trust)
  # ls --json: one document on standard output, its digests those of the served files.
  veq --repo_url "$repo" --product ru9 --platform "rhel8 ub22" --json ls
  expect_status 0
  python3 - "$scratch/stdout" "$served" <<'PY' || fail "the JSON listing does not match the tree"
import hashlib, json, sys
doc = json.load(open(sys.argv[1]))
assert [p["platform"] for p in doc["platforms"]] == ["rhel8", "ubuntu22"], doc
for platform in doc["platforms"]:
    assert len(platform["packages"]) == 3, platform
    for p in platform["packages"]:
        if "qorvn-scripts" in p["file_name"]:
            continue  # its digest line is chosen by architecture, not by the path it lies at
        data = open(sys.argv[2] + "/" + p["repo_path"], "rb").read()
        assert p["md5"] == hashlib.md5(data).hexdigest(), p
PY

  # dl --dry-run: HEAD requests for the stub and the packages, no GET of either, no output.
  served_before=$(wc -l <"$scratch/nginx/nginx-access.log")
  veq --outdir "$scratch/dry" --repo_url "$repo" --product ru9 --platform "rhel8 ub22" \
    --dry-run dl
  expect_status 0
  expect_output stdout "^Installer: $scratch/dry/LinuxInstaller_unmanaged\.rhel8\.x86_64\."
  expect_output stdout '^Free space: [0-9]+ bytes'
  [ ! -e "$scratch/dry" ] || fail "the dry run made the output directory"
  requests=$(tail -n +"$((served_before + 1))" "$scratch/nginx/nginx-access.log")
  grep -q "\"HEAD $release/misc/LinuxInstaller " <<<"$requests" || fail "no HEAD for the stub"
  if grep -E '"GET [^"]*\.(rpm|deb) |"GET [^"]*/misc/' <<<"$requests"; then
    fail "the dry run fetched a package or the stub"
  fi

  # Two builds with SOURCE_DATE_EPOCH, seconds apart and in other time zones: the same bytes.
  for round in 1 2; do
    zone=UTC
    if [ "$round" = 2 ]; then zone=Asia/Tokyo; sleep 1.1; fi
    SOURCE_DATE_EPOCH=1765000000 TZ=$zone veq --outdir "$scratch/repro$round" \
      --repo_url "$repo" --product ru9 --platform "rhel8 ub22" --uber --sha256 dl
    expect_status 0
  done
  installer=LinuxInstaller.COMBINED_unmanaged.veq14.3ru9.202512060546
  cmp "$scratch/repro1/$installer" "$scratch/repro2/$installer" || fail "the two builds differ"
  (cd "$scratch/repro1" && sha256sum -c --quiet SHA256SUMS && md5sum -c --quiet MD5SUMS) ||
    fail "SHA256SUMS or MD5SUMS does not check"
  ;;

untrusted_cert)
  # A CA that did not sign nginx's certificate, and then the system's own roots.
  veq_make_ca "$scratch/tls" other
  served_before=$(wc -l <"$scratch/nginx/nginx-access.log")
  for trust in "$scratch/tls/other-ca.pem" system; do
    if [ "$trust" = system ]; then unset SSL_CERT_FILE; else export SSL_CERT_FILE=$trust; fi
    veq --outdir "$scratch/out-$(basename "$trust")" --repo_url "$repo" --product ru9 \
      --platform el8 dl
    expect_status 1
    expect_output stderr '^.?veqlpkg: .*(SSL|TLS|certificate|issuer)'
    [ -z "$(find "$scratch/out-$(basename "$trust")" -name 'LinuxInstaller*' 2>/dev/null)" ] ||
      fail "an installer was written although the server is not trusted ($trust)"
    [ -z "$(ls -d "$scratch"/out-*/tmp* 2>/dev/null)" ] || fail "temporary directory left behind"
  done
  [ "$(wc -l <"$scratch/nginx/nginx-access.log")" -eq "$served_before" ] ||
    fail "a request passed the failed handshake"
  ;;

cache_resume)
  # A first run interrupted while a package is 60 % in, a second run that asks nginx only for
  # the rest (Range with If-Range, answered 206), and a third that takes everything from the
  # cache.
  cache=$scratch/cache
  package_size=$((4 * 1024 * 1024))
  (cd "$scratch/work" && exec "$tool" --inputdir "$scratch/catalog" --outdir "$scratch/out" \
    --repo_url "$repo" --product ru9 --platform el8 --cache-dir "$cache" dl) \
    </dev/null >"$scratch/stdout" 2>"$scratch/stderr" &
  pid=$!
  partial=""
  for ((i = 0; i < 300; i++)); do
    for f in "$cache"/partial/*; do
      [[ -f $f && $f != *.meta ]] || continue
      if [ "$(stat -c %s "$f")" -ge $((package_size * 6 / 10)) ]; then partial=$f; fi
    done
    [ -n "$partial" ] && break
    sleep 0.1
  done
  kill -INT "$pid" 2>/dev/null || true
  status=0
  wait "$pid" || status=$?
  [ -n "$partial" ] || fail "no partial file reached 60 % in the cache"
  expect_status 130
  held=$(stat -c %s "$partial")
  [ -f "$partial.meta" ] || fail "the partial file has no record of the server's validator"
  digest=$(basename "$partial")

  veq --outdir "$scratch/out" --repo_url "$repo" --product ru9 --platform el8 \
    --cache-dir "$cache" dl
  expect_status 0
  installer=$(only_file "$scratch/out/LinuxInstaller_unmanaged.rhel8.x86_64.veq14.3ru9.*")
  unpack_installer "$installer" "$scratch/bundle"
  expect_bundle "$scratch/bundle" rhel8
  [ -f "$cache/md5/${digest:0:2}/$digest" ] || fail "the resumed file is not in the cache"
  [ "$(md5sum <"$cache/md5/${digest:0:2}/$digest" | cut -d' ' -f1)" = "$digest" ] ||
    fail "the cache entry does not match its name"
  # nginx's log line of the resumed request: status 206 and only the missing bytes sent.
  resumed=$(grep ' 206 ' "$scratch/nginx/nginx-access.log" || true)
  [ "$(echo "$resumed" | grep -c .)" -eq 1 ] || fail "expected one 206 answer: $resumed"
  sent=$(echo "$resumed" | awk '{print $10}')
  [ "$sent" -eq $((package_size - held)) ] ||
    fail "the resumed request sent $sent bytes; $((package_size - held)) were missing"

  before=$(wc -l <"$scratch/nginx/nginx-access.log")
  rm -rf "$scratch/out"
  veq --outdir "$scratch/out" --repo_url "$repo" --product ru9 --platform el8 \
    --cache-dir "$cache" dl
  expect_status 0
  asked=$(tail -n +$((before + 1)) "$scratch/nginx/nginx-access.log" | awk '{print $7}' |
    xargs -n1 basename | sort | tr '\n' ' ')
  [ "$asked" = "latest.txt md5.txt " ] || fail "a warm cache still asked for: $asked"
  ;;

*)
  echo "unknown case $case_name" >&2
  exit 2
  ;;
esac
echo "PASS [$case_name]"

#!/usr/bin/env bash
# Times check and inspect of an installer (a 2 MiB stub + one gzip'd GNU tar of random
# packages and their md5sum.txt, as dl builds it) against gzip -t on its bundle, also check with
# an MD5SUMS and a SHA256SUMS beside the installer, with the ratios net of start-up (each
# command's median on a one-file installer subtracted), and reports the peak RSS of ours at two
# sizes to show whether memory stays flat.
#
# Usage: bench/check_bench.sh [BUILD_DIR]   (default: build)
#   SIZE_MIB=256  size of the packages in the bundle (1024 for the 1 GiB figure)
#   RUNS=5        hyperfine runs per command
# Needs: hyperfine, GNU tar, gzip, md5sum, /usr/bin/time. Uses about 2.2 x SIZE_MIB in TMPDIR.
set -euo pipefail

src_dir=$(cd "$(dirname "$0")/.." && pwd)
build_dir=$(realpath -m "${1:-$src_dir/build}")
runs=${RUNS:-5}
size_mib=${SIZE_MIB:-256}

source "$src_dir/bench/bench-lib.sh"
bench_start check-bench veqlpkg
tool="$build_dir/veqlpkg"

# make_installer OUT MIB: a stub and a bundle of MIB MiB of random packages.
make_installer() {
    local out=$1 mib=$2 data="$work/data" i
    rm -rf "$data" && mkdir -p "$data"
    local count=$(((mib + 31) / 32))
    for ((i = 1; i <= count; i++)); do
        head -c $((mib * 1024 * 1024 / count)) /dev/urandom >"$data/agent-$i.x86_64.rpm"
    done
    (cd "$data" && md5sum -- *.rpm | sed 's/  / /' >md5sum.txt)
    head -c $((2 * 1024 * 1024)) /dev/urandom >"$work/stub"
    tar --format=gnu -C "$data" -cf - . | gzip -6 -n >"$work/bundle.gz"
    cat "$work/stub" "$work/bundle.gz" >"$out"
    rm -rf "$data"
}

installer="$work/LinuxInstaller"
make_installer "$installer" "$size_mib"
du -h --apparent-size "$installer" | sed 's/^/installer: /'
# The same file beside an MD5SUMS and a SHA256SUMS that list it.
mkdir -p "$work/sums"
ln "$installer" "$work/sums/LinuxInstaller"
(cd "$work/sums" && md5sum LinuxInstaller | sed 's/  / /' >MD5SUMS &&
    sha256sum LinuxInstaller >SHA256SUMS)
# One small file behind a small stub: the start-up of each command.
mkdir -p "$work/tiny/data"
echo tiny >"$work/tiny/data/x"
tar -C "$work/tiny/data" -cf - x | gzip -n >"$work/tiny/bundle.gz"
{ head -c 100 "$work/stub"; cat "$work/tiny/bundle.gz"; } >"$work/tiny/LinuxInstaller"
cat "$installer" "$work/bundle.gz" >/dev/null  # into the page cache
"$tool" check "$installer" >/dev/null
"$tool" check "$work/sums/LinuxInstaller" >/dev/null

hyperfine --warmup 1 --runs "$runs" --export-json "$work/check.json" \
    -n "gzip -t" "gzip -t $work/bundle.gz" \
    -n check "$tool check $installer" \
    -n "check with sums" "$tool check $work/sums/LinuxInstaller" \
    -n inspect "$tool inspect $installer" \
    -n "gzip -t start" "gzip -t $work/tiny/bundle.gz" \
    -n "check start" "$tool check $work/tiny/LinuxInstaller" \
    -n "inspect start" "$tool inspect $work/tiny/LinuxInstaller"

peak() { /usr/bin/time -v "$@" 2>&1 >/dev/null | awk -F': ' '/Maximum resident/ {print $2}'; }
rss_big_check=$(peak "$tool" check "$installer")
rss_big_inspect=$(peak "$tool" inspect "$installer")
small="$work/small"
make_installer "$small" 16
rss_small_check=$(peak "$tool" check "$small")

python3 - "$work/check.json" "$size_mib" "$rss_small_check" "$rss_big_check" "$rss_big_inspect" <<'PY'
import json, statistics, sys
runs = {r["command"]: statistics.median(r["times"]) for r in json.load(open(sys.argv[1]))["results"]}
gz, check, inspect = runs["gzip -t"], runs["check"], runs["inspect"]
print(f"summary: size {sys.argv[2]} MiB; median gzip -t {gz:.3f} s, check {check:.3f} s "
      f"(ratio {check / gz:.2f}), inspect {inspect:.3f} s (ratio {inspect / gz:.2f}); "
      f"peak RSS check 16 MiB {sys.argv[3]} KiB, {sys.argv[2]} MiB {sys.argv[4]} KiB, "
      f"inspect {sys.argv[5]} KiB")
gzn = gz - runs["gzip -t start"]
checkn = check - runs["check start"]
sumsn = runs["check with sums"] - runs["check start"]
inspectn = inspect - runs["inspect start"]
print(f"net of start-up: gzip -t {gzn:.3f} s, check {checkn:.3f} s (ratio {checkn / gzn:.2f}, "
      f"target <= 0.4), check with MD5SUMS and SHA256SUMS {sumsn:.3f} s (ratio {sumsn / gzn:.2f}), "
      f"inspect {inspectn:.3f} s (ratio {inspectn / gzn:.2f})")
PY

#!/usr/bin/env bash
# Times check and inspect of an installer (a 2 MiB stub + one gzip'd GNU tar of random
# packages and their md5sum.txt, as dl builds it) against gzip -t on its bundle, and reports the
# peak RSS of ours at two sizes to show whether memory stays flat.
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
cat "$installer" "$work/bundle.gz" >/dev/null  # into the page cache
"$tool" check "$installer" >/dev/null

hyperfine --warmup 1 --runs "$runs" --export-json "$work/check.json" \
    -n "gzip -t" "gzip -t $work/bundle.gz" \
    -n check "$tool check $installer" \
    -n inspect "$tool inspect $installer"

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
PY

#!/usr/bin/env bash
# Times the installer reading side:
#  1. the payload boundary scan over a 1 GiB installer read from the page cache (walking every
#     boundary from the start to the end of the file), reported in GB/s;
#  2. extraction of a 400 MiB installer (stub + one gzip-compressed tar of packages) by
#     extract() against  tail -c +N installer | tar -xzf -  and against  gzip -t  of the same
#     bundle, both net of start-up (each command's median on a one-file installer subtracted)
# Reports median times, the throughput, the ratios and the peak RSS of ours.
#
# Usage: bench/extract_bench.sh [BUILD_DIR]   (default: build; RUNS=5 to change the runs)
# Needs: hyperfine, GNU tar, gzip, python3, /usr/bin/time. Uses about 2.3 GB in TMPDIR.
set -euo pipefail

src_dir=$(cd "$(dirname "$0")/.." && pwd)
build_dir=$(realpath -m "${1:-$src_dir/build}")
runs=${RUNS:-5}

source "$src_dir/bench/bench-lib.sh"
bench_start extract-bench
driver=$(bench_driver extract_bench)

stub_size=$((2 * 1024 * 1024))
head -c "$stub_size" /dev/urandom >"$work/stub"

# ---- 1. the scan: a stub followed by 1 GiB of incompressible bytes ----
scan_file="$work/scan-installer"
{ cat "$work/stub"; head -c $((1024 * 1024 * 1024)) /dev/urandom; } >"$scan_file"
cat "$scan_file" >/dev/null  # into the page cache
"$driver" scan "$scan_file"
hyperfine --warmup 1 --runs "$runs" --export-json "$work/scan.json" -n scan "$driver scan $scan_file"
/usr/bin/time -v "$driver" scan "$scan_file" >/dev/null 2>"$work/scan-rss.txt"
scan_bytes=$(stat -c %s "$scan_file")
rm -f "$scan_file"

# ---- 2. extraction: eight 48 MiB random packages, a 16 MiB text-like one, four small files ----
data="$work/data"
mkdir -p "$data"
bench_packages "$data"
printf 'product_id=ZAVI\nproduct_version=14.3RU9\nproxy_host=\n' >"$data/manifest"
: >"$data/vantrel.xml"; : >"$data/veq.slf"; : >"$data/serdef.dat"
installer="$work/LinuxInstaller"
tar --format=gnu -C "$data" -cf - . | gzip -6 -n >"$work/bundle.gz"
cat "$work/stub" "$work/bundle.gz" >"$installer"
rm -rf "$data"
# One small file behind a small stub: the start-up of each command.
tiny="$work/tiny"
mkdir -p "$tiny/data"
echo tiny >"$tiny/data/x"
tar -C "$tiny/data" -cf - x | gzip -n >"$tiny/bundle.gz"
{ head -c 100 "$work/stub"; cat "$tiny/bundle.gz"; } >"$tiny/LinuxInstaller"
du -h --apparent-size "$installer" | sed 's/^/installer: /'
cat "$installer" "$work/bundle.gz" >/dev/null

ours_dir="$work/ours"
tar_dir="$work/tar"
ours="$driver extract $installer $ours_dir"
pipe="tail -c +$((stub_size + 1)) $installer | tar -xzf - -C $tar_dir"
hyperfine --warmup 1 --runs "$runs" --export-json "$work/extract.json" \
    --prepare "rm -rf $ours_dir $tar_dir && mkdir -p $ours_dir $tar_dir" \
    -n ours "$ours" -n tail+tar "$pipe" -n "gzip -t" "gzip -t $work/bundle.gz" \
    -n ours-start "$driver extract $tiny/LinuxInstaller $ours_dir" \
    -n tail+tar-start "tail -c +101 $tiny/LinuxInstaller | tar -xzf - -C $tar_dir" \
    -n "gzip -t-start" "gzip -t $tiny/bundle.gz"

# Check the result once: both trees hold the same files.
rm -rf "$ours_dir" "$tar_dir" && mkdir -p "$ours_dir" "$tar_dir"
/usr/bin/time -v $ours >/dev/null 2>"$work/extract-rss.txt"
bash -c "$pipe"
rm -f "$ours_dir/LinuxInstaller"
diff -r "$ours_dir" "$tar_dir" >/dev/null && echo "trees: identical" || echo "trees: DIFFER"

python3 - "$work/scan.json" "$work/extract.json" "$scan_bytes" \
    "$(peak_rss_kib "$work/scan-rss.txt")" "$(peak_rss_kib "$work/extract-rss.txt")" "$(nproc)" <<'PY'
import json, sys
scan = json.load(open(sys.argv[1]))["results"][0]["median"]
ext = {r["command"]: r["median"] for r in json.load(open(sys.argv[2]))["results"]}
size = int(sys.argv[3])
print(f"cores: {sys.argv[6]}")
print(f"scan of {size / 2**30:.2f} GiB: median {scan:.3f} s = {size / scan / 1e9:.2f} GB/s (target >= 1)")
print(f"peak RSS scan: {int(sys.argv[4]) / 1024:.1f} MiB")
print(f"median extract ours: {ext['ours']:.2f} s, tail+tar: {ext['tail+tar']:.2f} s")
print(f"ours / tail+tar: {ext['ours'] / ext['tail+tar']:.2f} (target <= 1.20)")
net = {k: ext[k] - ext[k + "-start"] for k in ("ours", "tail+tar", "gzip -t")}
print(f"net of start-up: ours {net['ours']:.3f} s, tail+tar {net['tail+tar']:.3f} s, "
      f"gzip -t {net['gzip -t']:.3f} s")
print(f"ours / tail+tar net: {net['ours'] / net['tail+tar']:.2f}; "
      f"ours / gzip -t net: {net['ours'] / net['gzip -t']:.2f} (target <= 0.15)")
print(f"peak RSS extract: {int(sys.argv[5]) / 1024:.1f} MiB")
PY

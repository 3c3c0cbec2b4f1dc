#!/usr/bin/env bash
# Times building one installer-like file from about 400 MiB of mostly incompressible
# packages: our bundle path (stub copy, the bundle written straight after it, MD5SUMS line) against
#   tar --format=gnu -cf - FILES | gzip -6 > b && cat stub b > i && md5sum i
# and the same pipeline with pigz -6. Reports median times, their ratios and our peak RSS.
#
# Usage: bench/bundle_bench.sh [BUILD_DIR]   (default: build; RUNS=5 to change the runs)
# Needs: hyperfine, pigz, GNU tar, gzip, python3, /usr/bin/time.
set -euo pipefail

src_dir=$(cd "$(dirname "$0")/.." && pwd)
build_dir=$(realpath -m "${1:-$src_dir/build}")
runs=${RUNS:-5}

source "$src_dir/bench/bench-lib.sh"
bench_start bundle-bench
driver=$(bench_driver bundle_bench)

# The inputs: eight 48 MiB random packages, one 16 MiB text-like package, the four small
# management files and a 2 MiB random stub.
data="$work/tmp"
out="$work/out"
mkdir -p "$data" "$out"
bench_packages "$data"
files=(agent-{1..8}.x86_64.rpm agent-docs.noarch.rpm)
printf 'product_id=ZAVI\nproduct_version=14.3RU9\n' >"$data/manifest"
: >"$data/vantrel.xml"; : >"$data/veq.slf"; : >"$data/serdef.dat"
files+=(manifest vantrel.xml veq.slf serdef.dat)
head -c $((2 * 1024 * 1024)) /dev/urandom >"$data/stub"
du -sh --apparent-size "$data" | sed 's/^/input: /'
# The repository's digests of the packages, which a real run knows before it bundles.
(cd "$data" && md5sum agent-*.rpm) >"$work/digests"
export BENCH_DIGESTS="$work/digests"

ours="$driver $data $data/stub $out/inst-ours ${files[*]}"
pipe="cd $data && tar --format=gnu -cf - ${files[*]}"
gzip_cmd="$pipe | gzip -6 > $out/b-gzip && cat stub $out/b-gzip > $out/i-gzip && md5sum $out/i-gzip"
pigz_cmd="$pipe | pigz -6 > $out/b-pigz && cat stub $out/b-pigz > $out/i-pigz && md5sum $out/i-pigz"

echo "load average before: $(cut -d' ' -f1-3 /proc/loadavg)"
hyperfine --warmup 1 --runs "$runs" --export-json "$work/times.json" \
    -n ours "$ours" -n gzip "$gzip_cmd" -n pigz "$pigz_cmd"

echo "load average after: $(cut -d' ' -f1-3 /proc/loadavg)"

# Check the result once: the bundle after the stub unpacks to the listed files.
tail -c +$((2 * 1024 * 1024 + 1)) "$out/inst-ours" | tar -tzf - | tr '\n' ' ' | sed 's/^/members: /'
echo

/usr/bin/time -v $ours 2>"$work/rss.txt"
rss_kib=$(peak_rss_kib "$work/rss.txt")

python3 - "$work/times.json" "$rss_kib" "$(nproc)" <<'PY'
import json, sys
results = {r["command"]: r["median"] for r in json.load(open(sys.argv[1]))["results"]}
rss = int(sys.argv[2])
print(f"cores: {sys.argv[3]}")
for name in ("ours", "gzip", "pigz"):
    print(f"median {name}: {results[name]:.2f} s")
print(f"ours / gzip pipeline: {results['ours'] / results['gzip']:.2f} (target <= 0.60)")
print(f"ours / pigz pipeline: {results['ours'] / results['pigz']:.2f} (target <= 1.10)")
print(f"peak RSS ours: {rss / 1024:.1f} MiB (target < 64)")
PY

#!/usr/bin/env bash
# Times building one installer-like file from about 400 MiB of mostly incompressible
# packages: our bundle path (bundle, stub copy + bundle append, MD5SUMS line) against
#   tar --format=gnu -cf - FILES | gzip -6 > b && cat stub b > i && md5sum i
# and the same pipeline with pigz -6. Reports median times, their ratios and our peak RSS.
#
# Usage: bench/bundle_bench.sh [BUILD_DIR]   (default: build; RUNS=5 to change the runs)
# Needs: hyperfine, pigz, GNU tar, gzip, python3, /usr/bin/time.
set -euo pipefail

src_dir=$(cd "$(dirname "$0")/.." && pwd)
build_dir=$(realpath -m "${1:-$src_dir/build}")
runs=${RUNS:-5}

cmake --build "$build_dir" --target veqlpkg_core >/dev/null
work=$(mktemp -d "${TMPDIR:-/tmp}/bundle-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT
driver="$work/bundle_bench_driver"
g++ -std=c++20 -O2 -I"$src_dir/src" -I"$build_dir/src" "$src_dir/bench/bundle_bench_driver.cpp" \
    "$build_dir/src/libveqlpkg_core.a" -lcurl -lssl -lcrypto -lz -pthread -o "$driver"

# The inputs: eight 48 MiB random packages, one 16 MiB text-like package, the four small
# management files and a 2 MiB random stub.
data="$work/tmp"
out="$work/out"
mkdir -p "$data" "$out"
files=()
for i in 1 2 3 4 5 6 7 8; do
    head -c $((48 * 1024 * 1024)) /dev/urandom >"$data/agent-$i.x86_64.rpm"
    files+=("agent-$i.x86_64.rpm")
done
python3 - "$data/agent-docs.noarch.rpm" <<'PY'
import random, sys
random.seed(1)
words = ["install", "agent", "package", "config", "service", "update", "kernel", "module"]
with open(sys.argv[1], "w") as f:
    size = 0
    while size < 16 * 1024 * 1024:
        line = " ".join(random.choice(words) for _ in range(12)) + "\n"
        f.write(line)
        size += len(line)
PY
files+=("agent-docs.noarch.rpm")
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
rss_kib=$(awk -F': ' '/Maximum resident set size/ {print $2}' "$work/rss.txt")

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

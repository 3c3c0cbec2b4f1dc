#!/usr/bin/env bash
# Times the whole dl run (catalog, listing, downloads over TLS, bundles, installers, MD5SUMS)
# for two platforms of five packages, about 421 MB (per platform one text-like package, the
# rest random like the compressed payloads of rpm and deb packages), served by nginx over TLS on
# 127.0.0.1, against the peer chain that fetches the same files from the same server:
#   curl ... && for each platform:
#     tar --format=gnu -cf - FILES | gzip -6 > b && cat stub b > i && md5sum i >> MD5SUMS
# and the same chain with pigz -6. Then dl on an all-text corpus (2 x 5 packages of 8 MiB).
# Reports hyperfine medians, their ratios on one summary line, the peak RSS of dl, and a table
# of bundle sizes per kind of data against gzip -6 of the same tar stream.
#
# Usage: bench/dl_bench.sh [BUILD_DIR [BASELINE_VEQLPKG]]   (RUNS=5 to change the runs)
# BASELINE_VEQLPKG is an earlier build of the tool, timed beside this one in the same run.
# Needs: nginx, openssl, curl, hyperfine, pigz, GNU tar, gzip, python3, /usr/bin/time.
set -euo pipefail

src_dir=$(cd "$(dirname "$0")/.." && pwd)
build_dir=$(realpath -m "${1:-$src_dir/build}")
baseline=${2:+$(realpath "$2")}
runs=${RUNS:-5}

source "$src_dir/bench/bench-lib.sh"
source "$src_dir/scripts/demo-lib.sh"
NGINX_PID=
PROXY_PID=
bench_cleanup() {
    veq_stop_pid "$NGINX_PID"
    veq_stop_pid "$PROXY_PID"
}
bench_start dl-bench veqlpkg make_sample_repo
tool=$build_dir/veqlpkg
driver=$(bench_driver bundle_bench)
chmod 755 "$work"  # nginx workers run as nobody when the bench runs as root

# The trees (see bench_make_tree), under www/mixed and www/text.
mib=$((1024 * 1024))
bench_make_tree mixed
bench_make_tree text
bench_fill_tree mixed $((46 * mib)) $((16 * mib + 3 * mib / 4))
bench_fill_tree text 0 $((8 * mib))
echo "mixed corpus: $(du -sb --apparent-size "$work/www/mixed" | cut -f1) bytes;" \
    "text corpus: $(du -sb --apparent-size "$work/www/text" | cut -f1) bytes"
bench_serve

# dl_cmd TOOL TREE OUT: the dl run of TOOL on a tree into OUT, which is made afresh.
dl_cmd() {
    echo "rm -rf $3 && mkdir -p $3 && cd $3 && $1 --product ru9 --platform 'rhel8 ub22'" \
        "--repo_url $base/$2/linuxrepo --outdir $3/out dl >/dev/null"
}

# The peer chain fetches what dl bundles: the packages of each platform's bundle, the stub.
"$tool" --product ru9 --platform "rhel8 ub22" --repo_url "$base/mixed/linuxrepo" \
    --outdir "$work/probe" dl >/dev/null
release=$work/www/mixed/linuxrepo/QAB/1.4
chain=$work/chain
mkdir -p "$chain"
printf 'product_id=ZAVI\nproduct_version=14.3RU9\n' >"$chain/manifest"
: >"$chain/vantrel.xml"; : >"$chain/veq.slf"; : >"$chain/serdef.dat"
curl_args=(-sS --noproxy '*' --cacert "$SSL_CERT_FILE" -o stub "$base/mixed/linuxrepo/QAB/1.4/misc/LinuxInstaller")
tar_cmds=()
for installer in "$work"/probe/LinuxInstaller_unmanaged.*; do
    platform=$(basename "$installer" | cut -d. -f2)
    files=()
    for name in $(tail -c +$((2 * mib + 1)) "$installer" | tar -tzf - | grep -v -e '^md5sum.txt$' \
        -e '^manifest$' -e '\.xml$' -e '\.slf$' -e '\.dat$'); do
        rel=$(cd "$release" && find . -name "$name" | head -1)
        curl_args+=(-o "$name" "$base/mixed/linuxrepo/QAB/1.4/${rel#./}")
        files+=("$name")
    done
    tar_cmds+=("tar --format=gnu -cf - ${files[*]} manifest vantrel.xml veq.slf serdef.dat | ZIP > b-$platform && cat stub b-$platform > i-$platform && md5sum i-$platform >> MD5SUMS")
done
chain_cmd() {
    local zip=$1 cmd="cd $chain && rm -f *.rpm *.deb stub b-* i-* MD5SUMS && curl ${curl_args[*]@Q}" t
    for t in "${tar_cmds[@]}"; do cmd+=" && ${t//ZIP/$zip}"; done
    echo "$cmd"
}

names=(dl gzip-chain pigz-chain dl-text)
cmds=("$(dl_cmd "$tool" mixed "$work/ours")" "$(chain_cmd 'gzip -6')" "$(chain_cmd 'pigz -6')"
    "$(dl_cmd "$tool" text "$work/ours-text")")
if [ -n "$baseline" ]; then
    names+=(dl-baseline dl-text-baseline)
    cmds+=("$(dl_cmd "$baseline" mixed "$work/base")" "$(dl_cmd "$baseline" text "$work/base-text")")
fi
hyper=()
for i in "${!names[@]}"; do hyper+=(-n "${names[$i]}" "${cmds[$i]}"); done

echo "load average before: $(cut -d' ' -f1-3 /proc/loadavg)"
hyperfine --warmup 1 --runs "$runs" --export-json "$work/times.json" "${hyper[@]}"
echo "load average after: $(cut -d' ' -f1-3 /proc/loadavg)"

# Peak memory of one dl run of each corpus (and of the baseline's).
rss() {
    /usr/bin/time -v sh -c "$(dl_cmd "$1" "$2" "$work/rss-run")" 2>"$work/rss.txt"
    echo "$(($(peak_rss_kib "$work/rss.txt") / 1024))"
}
rss_line="peak RSS (MiB, target < 64): dl $(rss "$tool" mixed), dl-text $(rss "$tool" text)"
if [ -n "$baseline" ]; then
    rss_line+=", dl-baseline $(rss "$baseline" mixed), dl-text-baseline $(rss "$baseline" text)"
fi

python3 - "$work/times.json" "$rss_line" "$(nproc)" <<'PY'
import json, sys
med = {r["command"]: r["median"] for r in json.load(open(sys.argv[1]))["results"]}
print(f"cores: {sys.argv[3]}")
for name, t in med.items():
    print(f"median {name}: {t:.2f} s")
print(sys.argv[2])
line = (f"SUMMARY dl/gzip-chain {med['dl'] / med['gzip-chain']:.2f} (<= 0.30)"
        f"  dl/pigz-chain {med['dl'] / med['pigz-chain']:.2f} (<= 0.60)")
if "dl-baseline" in med:
    line += (f"  dl/baseline {med['dl'] / med['dl-baseline']:.2f}"
             f"  dl-text/baseline {med['dl-text'] / med['dl-text-baseline']:.2f} (<= 1.00)")
print(line)
PY

# Bundle sizes per kind of data: our bundle against gzip -6 of the tar stream inside it, both
# as deflate data (our header also names package.tar). Allowed: 0.5 % plus 128 bytes per MiB.
corpora=$work/corpora
mkdir -p "$corpora"
python3 - "$corpora" <<'PY'
import os, random, sys
out = sys.argv[1]
mib = 1 << 20
rng = random.Random(2)
words = ["install", "agent", "package", "config", "service", "update", "kernel", "module"]
def text(n):
    lines, size = [], 0
    while size < n:
        line = " ".join(rng.choice(words) for _ in range(12)) + "\n"
        lines.append(line)
        size += len(line)
    return "".join(lines).encode()[:n]
def repeat(piece, n):
    return (piece * (n // len(piece) + 1))[:n]
turn = 160 * 1024
kinds = {
    "random": os.urandom(32 * mib),
    "text": text(32 * mib),
    "pattern-1k": repeat(os.urandom(1024), 32 * mib),
    "pattern-16k": repeat(os.urandom(16 * 1024), 32 * mib),
    "pattern-30k": repeat(os.urandom(30 * 1024), 32 * mib),
    "random+text": repeat(os.urandom(turn) + text(turn), 32 * mib),
    "zeros": bytes(8 * mib),
    "empty": b"",
}
for name, data in kinds.items():
    os.makedirs(os.path.join(out, name))
    open(os.path.join(out, name, name + ".rpm"), "wb").write(data)
PY
printf '%-12s %12s %12s %12s %9s %9s\n' corpus input ours gzip-6 excess allowed
size_row() {
    local name=$1 input=$2 bundle=$3 ours theirs
    ours=$(($(stat -c %s "$bundle") - 30))
    theirs=$(($(gzip -dc "$bundle" | gzip -6 | wc -c) - 18))
    python3 -c "import sys
n, i, o, t = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4])
allowed = t * 0.005 + 128 * i / (1 << 20)
print(f'{n:<12} {i:>12} {o:>12} {t:>12} {o - t:>9} {allowed:>9.0f}' + ('' if o - t <= allowed else '  OVER'))" \
        "$name" "$input" "$ours" "$theirs"
}
for installer in "$work"/ours/out/LinuxInstaller_unmanaged.*; do
    platform=$(basename "$installer" | cut -d. -f2)
    tail -c +$((2 * mib + 1)) "$installer" >"$work/bundle-$platform.tgz"
    size_row "mixed-$platform" "$(gzip -dc "$work/bundle-$platform.tgz" | wc -c)" \
        "$work/bundle-$platform.tgz"
done
head -c $((2 * mib)) /dev/urandom >"$work/stub"
for dir in "$corpora"/*/; do
    name=$(basename "$dir")
    printf 'product_id=ZAVI\n' >"$dir/manifest"
    : >"$dir/vantrel.xml"; : >"$dir/veq.slf"; : >"$dir/serdef.dat"
    "$driver" "$dir" "$work/stub" "$dir/installer" "$name.rpm" manifest vantrel.xml veq.slf \
        serdef.dat
    tail -c +$((2 * mib + 1)) "$dir/installer" >"$dir/packages.tgz"  # the bundle after the stub
    size_row "$name" "$(gzip -dc "$dir/packages.tgz" | wc -c)" "$dir/packages.tgz"
done

#!/usr/bin/env bash
# Times what one pass saves and what signing and bills of materials cost, on the corpus of
# dl_bench.sh (two platforms of five packages, about 421 MB, nginx over TLS on 127.0.0.1):
#   dl, dl --sign KEY --sbom                 both fetching every package
#   dl --cache-dir C, with --sign --sbom     both from a warm cache (every package and the stub)
# and, with BASELINE_VEQLPKG (an earlier build), the same plain and warm-cache runs of that
# build beside them. The key is a throwaway one without passphrase in a temporary GNUPGHOME.
# Reports hyperfine medians and the ratios: sign+sbom/plain (target <= 1.05) and this build
# against the baseline.
#
# Usage: bench/onepass_bench.sh [BUILD_DIR [BASELINE_VEQLPKG]]   (RUNS=5 to change the runs,
#        PARTS=1 to time --sha256, --sbom and --sign each alone from the warm cache)
# Needs: nginx, openssl, gpg, hyperfine, python3.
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
bench_start onepass-bench veqlpkg make_sample_repo
tool=$build_dir/veqlpkg
chmod 755 "$work"  # nginx workers run as nobody when the bench runs as root

# The tree (see bench_make_tree), under www/mixed.
mib=$((1024 * 1024))
bench_make_tree mixed
bench_fill_tree mixed $((46 * mib)) $((16 * mib + 3 * mib / 4))
echo "mixed corpus: $(du -sb --apparent-size "$work/www/mixed" | cut -f1) bytes"
bench_serve

# The throwaway signing key.
export GNUPGHOME=$work/gnupg
mkdir -m 700 "$GNUPGHOME"
gpg --batch --quiet --passphrase '' --quick-gen-key 'Bench Signer <bench@example.org>' \
    ed25519 sign never 2>/dev/null
key=bench@example.org

# dl_cmd TOOL OUT [OPTION...]: the dl run of TOOL into OUT, which is made afresh.
dl_cmd() {
    local tool=$1 out=$2
    shift 2
    echo "rm -rf $out && mkdir -p $out && cd $out && $tool --product ru9 --platform 'rhel8 ub22'" \
        "--repo_url $base/mixed/linuxrepo --outdir $out/out $* dl >/dev/null"
}
cache=$work/cache
sh -c "$(dl_cmd "$tool" "$work/fill" --cache-dir "$cache")"  # fills the cache

names=(plain signed-sbom warm warm-signed-sbom)
cmds=("$(dl_cmd "$tool" "$work/a")" "$(dl_cmd "$tool" "$work/b" --sign "$key" --sbom)"
    "$(dl_cmd "$tool" "$work/c" --cache-dir "$cache")"
    "$(dl_cmd "$tool" "$work/d" --cache-dir "$cache" --sign "$key" --sbom)")
# PARTS=1 also times each part alone from the warm cache, to see where the cost lies.
if [ -n "${PARTS:-}" ]; then
    names+=(warm-sha256 warm-sbom warm-signed)
    cmds+=("$(dl_cmd "$tool" "$work/g" --cache-dir "$cache" --sha256)"
        "$(dl_cmd "$tool" "$work/h" --cache-dir "$cache" --sbom)"
        "$(dl_cmd "$tool" "$work/i" --cache-dir "$cache" --sign "$key")")
fi
if [ -n "$baseline" ]; then
    names+=(plain-baseline warm-baseline)
    cmds+=("$(dl_cmd "$baseline" "$work/e")" "$(dl_cmd "$baseline" "$work/f" --cache-dir "$cache")")
fi
hyper=()
for i in "${!names[@]}"; do hyper+=(-n "${names[$i]}" "${cmds[$i]}"); done

echo "load average before: $(cut -d' ' -f1-3 /proc/loadavg)"
hyperfine --warmup 1 --runs "$runs" --export-json "$work/times.json" "${hyper[@]}"
echo "load average after: $(cut -d' ' -f1-3 /proc/loadavg)"

# The signed run's results hold: the signature verifies and every installer has its SBOM.
gpg --batch --quiet --export "$key" >"$work/pub.gpg"
gpgv --keyring "$work/pub.gpg" "$work/d/out/SHA256SUMS.gpg" "$work/d/out/SHA256SUMS" 2>/dev/null
(cd "$work/d/out" && sha256sum -c --quiet SHA256SUMS)
ls "$work"/d/out/*.cdx.json | wc -l | sed 's/^/bills of materials: /'

python3 - "$work/times.json" "$(nproc)" <<'PY'
import json, sys
med = {r["command"]: r["median"] for r in json.load(open(sys.argv[1]))["results"]}
print(f"cores: {sys.argv[2]}")
for name, t in med.items():
    print(f"median {name}: {t:.2f} s")
line = (f"SUMMARY signed-sbom/plain {med['signed-sbom'] / med['plain']:.3f} (<= 1.05)"
        f"  warm-signed-sbom/warm {med['warm-signed-sbom'] / med['warm']:.3f} (<= 1.05)")
if "plain-baseline" in med:
    line += (f"  plain/baseline {med['plain'] / med['plain-baseline']:.3f}"
             f"  warm/baseline {med['warm'] / med['warm-baseline']:.3f}")
print(line)
PY

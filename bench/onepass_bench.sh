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

# The trees: release 14.3RU9 at /QAB/1.4 for rhel8 and ubuntu22, five agent packages each
# (plus the small scripts package), under www/mixed and www/text; the catalog where the
# built-in repository host serves it.
mib=$((1024 * 1024))
make_tree() {
    local name=$1
    "$build_dir/tests/make_sample_repo" --platforms "rhel8 ubuntu22" --packages 5 --no-arm \
        --no-noise --catalog "$work/catalog" "$work/www/$name" >/dev/null
}
make_tree mixed
mkdir -p "$work/www/linuxrepo/QAB"
cp "$work/catalog/releaseinfo.json" "$work/www/linuxrepo/QAB/releaseinfo.json"

# fill_tree NAME RANDOM_BYTES TEXT_BYTES: gives every agent package of the tree new content,
# the last one of each platform text of TEXT_BYTES, the others RANDOM_BYTES of random bytes
# (all text when RANDOM_BYTES is 0), a 2 MiB random stub, and rewrites md5.txt to match.
fill_tree() {
    python3 - "$work/www/$1/linuxrepo/QAB/1.4" "$2" "$3" <<'PY'
import hashlib, os, random, sys
root, random_size, text_size = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
rng = random.Random(1)
words = ["install", "agent", "package", "config", "service", "update", "kernel", "module"]

def text(n):
    lines, size = [], 0
    while size < n:
        line = " ".join(rng.choice(words) for _ in range(12)) + "\n"
        lines.append(line)
        size += len(line)
    return "".join(lines).encode()[:n]

def noise(path, n):
    with open(path, "wb") as f:
        while n > 0:
            f.write(os.urandom(min(n, 1 << 20)))
            n -= min(n, 1 << 20)

for platform in ("rhel8", "ubuntu22"):
    agents = sorted(os.path.join(d, f) for d, _, files in os.walk(os.path.join(root, platform))
                    for f in files if f.startswith("agent-"))
    for i, path in enumerate(agents):
        if random_size and i < len(agents) - 1:
            noise(path, random_size)
        else:
            open(path, "wb").write(text(text_size))
for stub in ("misc/LinuxInstaller", "misc/LinuxInstaller.ARM64"):
    noise(os.path.join(root, stub), 2 << 20)
lines = []
for line in open(os.path.join(root, "md5.txt")):
    rel = line.split(None, 1)[1].strip()
    digest = hashlib.md5(open(os.path.join(root, rel), "rb").read()).hexdigest()
    lines.append(f"{digest}  {rel}\n")
open(os.path.join(root, "md5.txt"), "w").writelines(lines)
PY
}
fill_tree mixed $((46 * mib)) $((16 * mib + 3 * mib / 4))
echo "mixed corpus: $(du -sb --apparent-size "$work/www/mixed" | cut -f1) bytes"

# The server has a certificate for 127.0.0.1 and for the built-in repository host, which a
# CONNECT proxy on 127.0.0.1 maps to the server: the catalog comes from there, the packages
# from --repo_url directly.
prod_host=$(sed -n 's/^VEQLPKG_PROD_HOST:[A-Z]*=//p' "$build_dir/CMakeCache.txt")
veq_make_ca "$work/tls" bench "$prod_host"
export SSL_CERT_FILE=$work/tls/bench-ca.pem
veq_start_nginx "$work/nginx" "$work/www" "$work/tls/bench-server.pem" \
    "$work/tls/bench-server.key" "$SSL_CERT_FILE" /linuxrepo/QAB/releaseinfo.json
python3 -u - "$NGINX_PORT" >"$work/proxy.port" 2>"$work/proxy.log" <<'PY' &
import asyncio, sys

async def relay(reader, writer):
    try:
        while data := await reader.read(1 << 16):
            writer.write(data)
            await writer.drain()
    finally:
        writer.close()

async def tunnel(reader, writer):
    await reader.readuntil(b"\r\n\r\n")
    up_reader, up_writer = await asyncio.open_connection("127.0.0.1", int(sys.argv[1]))
    writer.write(b"HTTP/1.1 200 Connection established\r\n\r\n")
    await asyncio.gather(relay(reader, up_writer), relay(up_reader, writer),
                         return_exceptions=True)

async def main():
    server = await asyncio.start_server(tunnel, "127.0.0.1", 0)
    print(server.sockets[0].getsockname()[1])
    await server.serve_forever()

asyncio.run(main())
PY
PROXY_PID=$!
for _ in $(seq 100); do [ -s "$work/proxy.port" ] && break; sleep 0.1; done
export HTTPS_PROXY=http://127.0.0.1:$(cat "$work/proxy.port") NO_PROXY=127.0.0.1
export https_proxy=$HTTPS_PROXY no_proxy=$NO_PROXY
base=https://127.0.0.1:$NGINX_PORT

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

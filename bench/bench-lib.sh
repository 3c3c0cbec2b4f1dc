# Shared set-up of the benchmark scripts; sourced by them, not run.
# The caller sets build_dir and src_dir first; bench_start makes the scratch directory $work.

# bench_start NAME [TARGET...]: builds the core library (and the given targets), makes $work and
# removes it on exit. A script that needs more clean-up defines bench_cleanup before calling.
bench_start() {
    local name=$1
    shift
    cmake --build "$build_dir" --target veqlpkg_core "$@" >/dev/null
    work=$(mktemp -d "${TMPDIR:-/tmp}/$name.XXXXXX")
    trap '_bench_exit' EXIT
}

_bench_exit() {
    if declare -F bench_cleanup >/dev/null; then bench_cleanup; fi
    rm -rf "$work"
}

# bench_driver NAME: compiles bench/NAME_driver.cpp against the core library into $work and
# prints its path.
bench_driver() {
    local driver="$work/${1}_driver"
    g++ -std=c++20 -O2 -I"$src_dir/src" -I"$build_dir/src" "$src_dir/bench/${1}_driver.cpp" \
        "$build_dir/src/libveqlpkg_core.a" -lcurl -lssl -lcrypto -lz -ldeflate -lgpgme -ltomlplusplus -pthread \
        -o "$driver"
    echo "$driver"
}

# bench_packages DIR: eight 48 MiB random packages and one 16 MiB text-like one.
bench_packages() {
    local dir=$1 i
    for i in 1 2 3 4 5 6 7 8; do
        head -c $((48 * 1024 * 1024)) /dev/urandom >"$dir/agent-$i.x86_64.rpm"
    done
    python3 - "$dir/agent-docs.noarch.rpm" <<'PY'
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
}

# peak_rss_kib FILE: the peak resident set size in a report of /usr/bin/time -v.
peak_rss_kib() {
    awk -F': ' '/Maximum resident set size/ {print $2}' "$1"
}

# The bench corpus of the scripts that time dl. bench_make_tree NAME makes release 14.3RU9 at
# $work/www/NAME/linuxrepo/QAB/1.4 for rhel8 and ubuntu22, five agent packages each (plus the
# small scripts package), and puts the catalog where the built-in repository host serves it.
bench_make_tree() {
    "$build_dir/tests/make_sample_repo" --platforms "rhel8 ubuntu22" --packages 5 --no-arm \
        --no-noise --catalog "$work/catalog" "$work/www/$1" >/dev/null
    mkdir -p "$work/www/linuxrepo/QAB"
    cp "$work/catalog/releaseinfo.json" "$work/www/linuxrepo/QAB/releaseinfo.json"
}

# bench_fill_tree NAME RANDOM_BYTES TEXT_BYTES: gives every agent package of the tree new content,
# the last one of each platform text of TEXT_BYTES, the others RANDOM_BYTES of random bytes
# (all text when RANDOM_BYTES is 0), a 2 MiB random stub, and rewrites md5.txt to match.
bench_fill_tree() {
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

# bench_serve: serves $work/www with nginx over TLS and a CONNECT proxy; sets NGINX_PID,
# NGINX_PORT, PROXY_PID and base (the server's address) and exports SSL_CERT_FILE and the proxy
# variables. The caller (which sources scripts/demo-lib.sh) stops both in its bench_cleanup.
bench_serve() {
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
    export HTTPS_PROXY=http://127.0.0.1:$(cat "$work/proxy.port") NO_PROXY=127.0.0.1
    export https_proxy=$HTTPS_PROXY no_proxy=$NO_PROXY
    base=https://127.0.0.1:$NGINX_PORT
}

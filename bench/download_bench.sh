#!/usr/bin/env bash
# Times `dl` against a repository that stands for a distant one: nginx over TLS on loopback,
# limited to 20 MB/s per connection (limit_rate), serving one platform's ten packages of
# SIZE_MIB MiB each. Reports, from one run of this script:
#   - dl --jobs 4 against dl --jobs 1                          (target: at most 0.35 of the time)
#   - dl with a warm cache against dl with an empty one, and    (target: at most 0.2 of the time)
#     the requests nginx saw during a warm run
#   - a transfer interrupted at 60 % and resumed: the share of  (target: at most 45 %)
#     the file that nginx sent again
#   - the peak RSS of dl --jobs 4
# The catalog comes from nginx too, through a small CONNECT proxy that answers for the build's
# repository host (so no run waits for the pause of --inputdir); the release is fetched from
# 127.0.0.1 directly (NO_PROXY).
#
# Usage: bench/download_bench.sh [BUILD_DIR]   (RUNS=3 and SIZE_MIB=40 to change)
# Needs: hyperfine, nginx, openssl, curl, python3, /usr/bin/time.
set -euo pipefail

src_dir=$(cd "$(dirname "$0")/.." && pwd)
build_dir=$(realpath -m "${1:-$src_dir/build}")
runs=${RUNS:-3}
size_mib=${SIZE_MIB:-40}
size=$((size_mib * 1024 * 1024))

source "$src_dir/bench/bench-lib.sh"
source "$src_dir/scripts/demo-lib.sh"
NGINX_PID=""
PROXY_PID=""
bench_cleanup() {
    veq_stop_pid "$NGINX_PID"
    veq_stop_pid "$PROXY_PID"
}
bench_start download-bench veqlpkg make_sample_repo
chmod 755 "$work"  # nginx workers run as nobody when this runs as root
tool=$build_dir/veqlpkg
host=$(sed -n 's/^VEQLPKG_PROD_HOST:STRING=//p' "$build_dir/CMakeCache.txt")

# One rhel8 release of nine packages and the scripts package, the catalog beside it.
"$build_dir/tests/make_sample_repo" --repo-path QAB/1.4 --platforms rhel8 --packages 9 --no-arm \
    --no-noise --size "$size" --catalog "$work/catalog" "$work/www" >/dev/null
cp "$work/catalog/releaseinfo.json" "$work/www/linuxrepo/QAB/releaseinfo.json"
veq_make_ca "$work/tls" bench "${host%%:*}"
export VEQ_NGINX_EXTRA="limit_rate 20m;"
veq_start_nginx "$work/nginx" "$work/www" "$work/tls/bench-server.pem" \
    "$work/tls/bench-server.key" "$work/tls/bench-ca.pem" /linuxrepo/QAB/1.4/latest.txt
log=$work/nginx/nginx-access.log

# Every CONNECT goes to nginx, whatever host it names.
python3 - "$NGINX_PORT" "$work/proxy-port" <<'PY' &
import asyncio, sys
target, port_file = int(sys.argv[1]), sys.argv[2]
async def pipe(reader, writer):
    try:
        while data := await reader.read(65536):
            writer.write(data)
            await writer.drain()
    except Exception:
        pass
    finally:
        writer.close()
async def handle(reader, writer):
    line = await reader.readline()
    while (await reader.readline()) not in (b"\r\n", b"\n", b""):
        pass
    if not line.startswith(b"CONNECT "):
        writer.close()
        return
    up_reader, up_writer = await asyncio.open_connection("127.0.0.1", target)
    writer.write(b"HTTP/1.1 200 Connection established\r\n\r\n")
    await writer.drain()
    await asyncio.gather(pipe(reader, up_writer), pipe(up_reader, writer))
async def main():
    server = await asyncio.start_server(handle, "127.0.0.1", 0)
    with open(port_file + ".tmp", "w") as f:
        f.write(str(server.sockets[0].getsockname()[1]))
    import os
    os.rename(port_file + ".tmp", port_file)
    async with server:
        await server.serve_forever()
asyncio.run(main())
PY
PROXY_PID=$!
for ((i = 0; i < 100; i++)); do [ -f "$work/proxy-port" ] && break; sleep 0.1; done
export HTTPS_PROXY=http://127.0.0.1:$(cat "$work/proxy-port") NO_PROXY=127.0.0.1
export SSL_CERT_FILE=$work/tls/bench-ca.pem
unset HTTP_PROXY http_proxy https_proxy no_proxy SSL_CERT_DIR ALL_PROXY all_proxy

mkdir -p "$work/run"
args=(--repo_url "https://127.0.0.1:$NGINX_PORT/linuxrepo" --product ru9 --platform rhel8)
dl="cd $work/run && $tool ${args[*]}"

# phase_times COMMAND: runs it once and prints the seconds until it announced the stub (the
# end of the package download) and until it ended.
phase_times() {
    python3 - "$1" <<'PY'
import subprocess, sys, time
start = time.monotonic()
stub = None
child = subprocess.Popen(sys.argv[1], shell=True, stdout=subprocess.PIPE, text=True)
for line in child.stdout:
    if stub is None and line.startswith("Downloading Stub from Repo:"):
        stub = time.monotonic() - start
child.wait()
print(f"{stub:.2f} {time.monotonic() - start:.2f}")
PY
}
du -sh --apparent-size "$work/www/linuxrepo/QAB/1.4/rhel8" | sed 's/^/packages: /'
echo "load average before: $(cut -d' ' -f1-3 /proc/loadavg)"

hyperfine --runs "$runs" --export-json "$work/jobs.json" \
    --prepare "rm -rf $work/out1" -n "jobs 1" "$dl --outdir $work/out1 --jobs 1 dl >/dev/null" \
    --prepare "rm -rf $work/out4" -n "jobs 4" "$dl --outdir $work/out4 --jobs 4 dl >/dev/null"
hyperfine --runs "$runs" --export-json "$work/cache.json" \
    --prepare "rm -rf $work/cache $work/outc" -n "empty cache" \
    "$dl --outdir $work/outc --cache-dir $work/cache dl >/dev/null" \
    --warmup 1 --prepare "rm -rf $work/outw" -n "warm cache" \
    "$dl --outdir $work/outw --cache-dir $work/cache dl >/dev/null"
echo "load average after: $(cut -d' ' -f1-3 /proc/loadavg)"

# The package download phase alone, once each: bundle writing, which no download option
# changes, is the rest of a run.
rm -rf "$work/out1" "$work/out4" "$work/outc" "$work/cache"
phase_jobs1=$(phase_times "$dl --outdir $work/out1 --jobs 1 dl")
phase_jobs4=$(phase_times "$dl --outdir $work/out4 --jobs 4 dl")
phase_cold=$(phase_times "$dl --outdir $work/outc --cache-dir $work/cache dl")
rm -rf "$work/outc"
phase_warm=$(phase_times "$dl --outdir $work/outc --cache-dir $work/cache dl")

# The requests of one more warm run.
before=$(wc -l <"$log")
rm -rf "$work/outw"
eval "$dl --outdir $work/outw --cache-dir $work/cache dl >/dev/null"
warm_requests=$(tail -n +$((before + 1)) "$log" | awk '{print $7}' | xargs -n1 basename | sort |
    tr '\n' ' ')

# A run interrupted once a package is 60 % in, then the run again.
rm -rf "$work/cache" "$work/outr"
(cd "$work/run" && exec "$tool" "${args[@]}" --outdir "$work/outr" --cache-dir "$work/cache" dl) \
    >/dev/null 2>&1 &
pid=$!
partial=""
for ((i = 0; i < 600; i++)); do
    for f in "$work"/cache/partial/*; do
        [[ -f $f && $f != *.meta ]] || continue
        if [ "$(stat -c %s "$f")" -ge $((size * 6 / 10)) ]; then partial=$f; fi
    done
    [ -n "$partial" ] && break
    sleep 0.05
done
kill -INT "$pid" 2>/dev/null || true
wait "$pid" || true
held=$(stat -c %s "$partial")
before=$(wc -l <"$log")
eval "$dl --outdir $work/outr --cache-dir $work/cache dl >/dev/null"
resent=$(tail -n +$((before + 1)) "$log" | awk '$9 == 206 {print $10}')

rm -rf "$work/outm"
/usr/bin/time -v sh -c "$dl --outdir $work/outm --jobs 4 dl >/dev/null" 2>"$work/rss.txt"
rss_kib=$(peak_rss_kib "$work/rss.txt")

python3 - "$work/jobs.json" "$work/cache.json" "$held" "$resent" "$size" "$rss_kib" \
    "$warm_requests" "$phase_jobs1" "$phase_jobs4" "$phase_cold" "$phase_warm" <<'PY'
import json, sys
jobs = {r["command"]: r["median"] for r in json.load(open(sys.argv[1]))["results"]}
cache = {r["command"]: r["median"] for r in json.load(open(sys.argv[2]))["results"]}
held, resent, size, rss = (int(x) for x in sys.argv[3:7])
phase = {name: [float(x) for x in text.split()]
         for name, text in zip(("jobs 1", "jobs 4", "empty cache", "warm cache"), sys.argv[8:12])}
for name, t in list(jobs.items()) + list(cache.items()):
    print(f"median {name}: {t:.2f} s")
print(f"jobs 4 / jobs 1: {jobs['jobs 4'] / jobs['jobs 1']:.2f} (target <= 0.35)")
print(f"warm cache / empty cache: {cache['warm cache'] / cache['empty cache']:.2f} (target <= 0.20)")
print(f"requests of a warm run: {sys.argv[7]}")
for name, (download, total) in phase.items():
    print(f"one run, {name}: package download {download:.2f} s of {total:.2f} s")
print(f"package download, jobs 4 / jobs 1: {phase['jobs 4'][0] / phase['jobs 1'][0]:.2f}")
print(f"package download, warm / empty cache: "
      f"{phase['warm cache'][0] / phase['empty cache'][0]:.2f}")
print(f"interrupted at {held / size:.0%}; resumed run fetched {resent / size:.0%} of the file again "
      f"(target <= 45%)")
print(f"peak RSS, dl --jobs 4: {rss / 1024:.1f} MiB")
PY

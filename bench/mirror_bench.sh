#!/usr/bin/env bash
# Times the mirror command and builds from a mirror against a corpus served by nginx over TLS
# on 127.0.0.1 (two platforms of PACKAGES agent packages of SIZE bytes, plus the scripts
# packages and the stub):
#   first  - mirror into an empty directory, against curl fetching the same files one after
#            the other plus md5sum -c of them (target: at most 1.1 x);
#   again  - a second mirror with nothing new (target: at most 0.1 x the first), and the
#            requests it made, counted in nginx's access log (target: the catalog and the two
#            lists only);
#   local  - dl --mirror DIR (the local copy) against dl over TLS from the origin (at most
#            0.8 x);
#   memory - peak RSS of a first mirror of 10 and of 1,000 small packages (/usr/bin/time -v).
# Reports hyperfine means and the ratios on one summary line.
#
# Usage: bench/mirror_bench.sh [BUILD_DIR]   (RUNS=5 PACKAGES=5 SIZE=8388608 to change them)
# Needs: nginx, openssl, curl, hyperfine, md5sum, python3, /usr/bin/time.
set -euo pipefail

src_dir=$(cd "$(dirname "$0")/.." && pwd)
build_dir=$(realpath -m "${1:-$src_dir/build}")
runs=${RUNS:-5}
packages=${PACKAGES:-5}
size=${SIZE:-$((8 * 1024 * 1024))}

source "$src_dir/bench/bench-lib.sh"
source "$src_dir/scripts/demo-lib.sh"
NGINX_PID=
bench_cleanup() { veq_stop_pid "$NGINX_PID"; }
bench_start mirror-bench veqlpkg make_sample_repo
tool=$build_dir/veqlpkg
chmod 755 "$work"  # nginx workers run as nobody when the bench runs as root
unset HTTPS_PROXY https_proxy HTTP_PROXY http_proxy ALL_PROXY all_proxy VEQLPKG_MIRROR

# make_tree NAME COUNT BYTES: release 14.3RU9 at /NAME/QAB/1.4 for rhel8 and ubuntu22, with the
# catalog where the tool reads it.
make_tree() {
    "$build_dir/tests/make_sample_repo" --platforms "rhel8 ubuntu22" --packages "$2" \
        --size "$3" --no-arm --no-noise --catalog "$work/catalog" "$work/gen" >/dev/null
    mkdir -p "$work/www"
    mv "$work/gen/linuxrepo" "$work/www/$1"
    cp "$work/catalog/releaseinfo.json" "$work/www/$1/QAB/releaseinfo.json"
}
make_tree corpus "$packages" "$size"
make_tree small 5 4096
make_tree large 500 4096
chmod -R a+rX "$work/www"

veq_make_ca "$work/tls" good >/dev/null
export SSL_CERT_FILE=$work/tls/good-ca.pem
veq_start_nginx "$work/nginx" "$work/www" "$work/tls/good-server.pem" \
    "$work/tls/good-server.key" "$work/tls/good-ca.pem" "/corpus/QAB/1.4/latest.txt"
origin=https://127.0.0.1:$NGINX_PORT
log=$work/nginx/nginx-access.log
sel=(--product ru9 --platform "rhel8 ub22")
sel_text="--product ru9 --platform 'rhel8 ub22'"  # the same, for hyperfine's shell
cd "$work"

# The files a mirror fetches, from a first run: the curl chain fetches the same ones.
"$tool" "${sel[@]}" --quiet --mirror "$origin/corpus" mirror "$work/ref" >/dev/null
(cd "$work/ref" && find . -type f ! -name '.veqlpkg-mirror.lock' | sed 's|^\./||' | sort) \
    >"$work/files"
while read -r f; do echo "url = \"$origin/corpus/$f\""; echo "output = \"$work/curl/$f\""; done \
    <"$work/files" >"$work/curl.cfg"
(cd "$work/ref" && grep -v -e releaseinfo -e latest.txt -e md5.txt "$work/files" |
    xargs md5sum) >"$work/curl.md5"
echo "corpus: $(wc -l <"$work/files") files, $(du -sb "$work/ref" | cut -f1) bytes"

hyperfine --runs "$runs" --warmup 1 --export-json "$work/first.json" \
    --prepare "rm -rf $work/m $work/curl" \
    -n curl "curl -sS --cacert $SSL_CERT_FILE --create-dirs -K $work/curl.cfg && cd $work/curl && md5sum --quiet -c $work/curl.md5" \
    -n mirror "$tool $sel_text --quiet --mirror $origin/corpus mirror $work/m"

"$tool" "${sel[@]}" --quiet --mirror "$origin/corpus" mirror "$work/m" >/dev/null
hyperfine --runs "$runs" --warmup 1 --export-json "$work/again.json" \
    -n again "$tool $sel_text --quiet --mirror $origin/corpus mirror $work/m"
before=$(wc -l <"$log")
"$tool" "${sel[@]}" --quiet --mirror "$origin/corpus" mirror "$work/m" >/dev/null
echo "requests of a mirror with nothing new:"
tail -n +"$((before + 1))" "$log" | awk '{print "  " $6, $7, $9}'

hyperfine --runs "$runs" --warmup 1 --export-json "$work/local.json" \
    --prepare "rm -rf $work/out" \
    -n dl-origin "$tool $sel_text --quiet --mirror $origin/corpus --outdir $work/out dl" \
    -n dl-local "$tool $sel_text --quiet --mirror $work/m --outdir $work/out dl"

rss() {  # rss TREE: peak RSS in KiB of a first mirror of that tree
    rm -rf "$work/rss"
    /usr/bin/time -v "$tool" "${sel[@]}" --quiet --mirror "$origin/$1" mirror "$work/rss" \
        2>&1 >/dev/null | awk '/Maximum resident/ {print $6}'
}
rss_small=$(rss small)
rss_large=$(rss large)

python3 - "$work" "$rss_small" "$rss_large" <<'PY'
import json, sys
work = sys.argv[1]
def means(name):
    return {r["command"]: r["mean"] for r in json.load(open(f"{work}/{name}.json"))["results"]}
first, again, local = means("first"), means("again"), means("local")
print(f"first mirror {first['mirror']:.3f} s, curl + md5sum {first['curl']:.3f} s: "
      f"ratio {first['mirror'] / first['curl']:.2f} (target <= 1.1)")
print(f"second mirror {again['again']:.3f} s: ratio to the first {again['again'] / first['mirror']:.3f} "
      f"(target <= 0.1)")
print(f"dl --mirror DIR {local['dl-local']:.3f} s, dl over TLS {local['dl-origin']:.3f} s: "
      f"ratio {local['dl-local'] / local['dl-origin']:.2f} (target <= 0.8)")
print(f"peak RSS of mirror: 10 packages {sys.argv[2]} KiB, 1,000 packages {sys.argv[3]} KiB")
PY

#!/usr/bin/env bash
# Eight dl runs started at once that share one download cache, against nginx over TLS on
# 127.0.0.1 whose answers are slowed (limit_rate) so that the runs overlap. Counts the GETs of
# packages and the stub that reach the server in each round: the files of one run is the
# least (every other run waits for the fetch under way and takes the file from the cache),
# eight times that when no run waits for another. With BASELINE_VEQLPKG, the same rounds for
# an earlier build, side by side.
#
# Usage: bench/cache_race_bench.sh [BUILD_DIR [BASELINE_VEQLPKG]]
#        (ROUNDS=3 rounds each; JOBS=1 the --jobs of every run; RATE=4m nginx's limit_rate)
# Needs: nginx, openssl, curl, python3.
set -euo pipefail

src_dir=$(cd "$(dirname "$0")/.." && pwd)
build_dir=$(realpath -m "${1:-$src_dir/build}")
baseline=${2:+$(realpath "$2")}
rounds=${ROUNDS:-3}
jobs=${JOBS:-1}
rate=${RATE:-4m}

source "$src_dir/bench/bench-lib.sh"
source "$src_dir/scripts/demo-lib.sh"
NGINX_PID=
bench_cleanup() {
    veq_stop_pid "$NGINX_PID"
}
bench_start cache-race-bench veqlpkg make_sample_repo
tool=$build_dir/veqlpkg
chmod 755 "$work"  # nginx workers run as nobody when the bench runs as root

# One platform of six agent packages of 2 MiB, the scripts package and the stub.
"$build_dir/tests/make_sample_repo" --platforms rhel8 --packages 6 --size $((2 * 1024 * 1024)) \
    --no-arm --no-noise --catalog "$work/catalog" "$work/www" >/dev/null
veq_make_ca "$work/tls" bench
export SSL_CERT_FILE=$work/tls/bench-ca.pem
VEQ_NGINX_EXTRA="limit_rate $rate;" veq_start_nginx "$work/nginx" "$work/www" \
    "$work/tls/bench-server.pem" "$work/tls/bench-server.key" "$SSL_CERT_FILE" \
    /linuxrepo/QAB/1.4/md5.txt
base=https://127.0.0.1:$NGINX_PORT
log=$work/nginx/nginx-access.log

# round TOOL: eight runs of TOOL at once on a new cache; prints the file GETs that reached
# the server and the files one run fetches.
round() {
    local tool=$1 i pids=()
    rm -rf "$work/cache" "$work/run"*
    : >"$log"
    for i in 1 2 3 4 5 6 7 8; do
        mkdir -p "$work/run$i"
        (cd "$work/run$i" && "$tool" --no-config --inputdir "$work/catalog" --product ru9 \
            --platform rhel8 --repo_url "$base/linuxrepo" --cache-dir "$work/cache" \
            --jobs "$jobs" --outdir "$work/run$i/out" dl >"$work/run$i.log" 2>&1) &
        pids+=($!)
    done
    for i in "${pids[@]}"; do
        wait "$i" || { echo "a run failed:"; cat "$work"/run*.log; exit 1; }
    done
    local files gets
    files=$(grep '"GET ' "$log" | grep -vE 'latest\.txt|md5\.txt' | awk '{print $7}' | sort -u |
        wc -l)
    gets=$(grep '"GET ' "$log" | grep -vcE 'latest\.txt|md5\.txt')
    echo "$gets of $((8 * files)) fetches reached the server ($files files per run)"
}

for ((r = 1; r <= rounds; r++)); do
    echo "round $r, this build:     $(round "$tool")"
    if [ -n "$baseline" ]; then
        echo "round $r, baseline build: $(round "$baseline")"
    fi
done

#!/usr/bin/env bash
# Peak memory of `ls` and `ls --json` as the package index grows: indexes of about 10,000,
# 100,000 and 1,000,000 lines served over HTTP from 127.0.0.1, all platforms listed, in two
# shapes: "distinct" (ten platforms, two architectures, every line another package) and
# "versions" (the same 2,000 packages, each listed in 5, 50 or 500 versions, oldest first: the
# listing keeps the last). With OLD=path/to/an/older/veqlpkg the same runs of that build are
# shown beside ours, and their outputs compared byte for byte.
#
# Usage: bench/listing_memory_bench.sh [BUILD_DIR]   (default: build; SHAPES="distinct versions"
#        picks the shapes; SIZES="500 5000 50000" sets the packages per platform and
#        architecture of the distinct shape, VERSIONS="5 50 500" the versions of the other)
# Needs: python3, /usr/bin/time. Uses about 300 MB in TMPDIR for the largest index and its outputs.
set -euo pipefail

src_dir=$(cd "$(dirname "$0")/.." && pwd)
build_dir=$(realpath -m "${1:-$src_dir/build}")
sizes=${SIZES:-500 5000 50000}
versions=${VERSIONS:-5 50 500}
shapes=${SHAPES:-distinct versions}

source "$src_dir/bench/bench-lib.sh"
server_pid=
bench_cleanup() {
    if [ -n "$server_pid" ]; then kill "$server_pid" 2>/dev/null || true; fi
}
bench_start listing-memory-bench make_sample_repo veqlpkg
unset HTTPS_PROXY HTTP_PROXY https_proxy http_proxy ALL_PROXY all_proxy

run() {
    local bin=$1 label=$2 lines=$3 out=$4 form=$5
    shift 5
    (cd "$work/run" && /usr/bin/time -v "$bin" "$@" >"$out" 2>"$work/time") || {
        echo "$label $* failed:" >&2
        cat "$work/time" >&2
        return 1
    }
    printf '%-4s %-8s %9d lines  %-10s peak RSS %8d KiB, output %10d bytes\n' "$label" "$shape" \
        "$lines" "$form" "$(peak_rss_kib "$work/time")" "$(stat -c %s "$out")"
}

runs=()
for shape in $shapes; do
    case $shape in
    distinct) for packages in $sizes; do runs+=("distinct --packages $packages"); done ;;
    versions) for count in $versions; do runs+=("versions --packages 100 --versions $count"); done ;;
    *) echo "unknown shape $shape (distinct, versions)" >&2; exit 2 ;;
    esac
done

for run_args in "${runs[@]}"; do
    read -r -a words <<<"$run_args"
    shape=${words[0]}
    generate=("${words[@]:1}")
    rm -rf "$work/tree" "$work/catalog" "$work/run"
    mkdir -p "$work/run"
    "$build_dir/tests/make_sample_repo" --index-only "${generate[@]}" \
        --catalog "$work/catalog" "$work/tree" >/dev/null
    lines=$(wc -l <"$work/tree/linuxrepo/QAB/1.4/latest.txt")

    python3 -u -m http.server 0 --bind 127.0.0.1 --directory "$work/tree" >"$work/http.log" 2>&1 &
    server_pid=$!
    port=
    for _ in $(seq 100); do
        port=$(sed -n 's/.* port \([0-9][0-9]*\).*/\1/p' "$work/http.log" | head -1)
        [ -n "$port" ] && break
        sleep 0.1
    done
    [ -n "$port" ] || { echo "the HTTP server did not start" >&2; exit 1; }
    common=(--inputdir "$work/catalog" --repo_url "http://127.0.0.1:$port/linuxrepo" --product ru9
            --platform all)

    for form in tables json; do
        args=("${common[@]}")
        [ "$form" = json ] && args+=(--json)
        run "$build_dir/veqlpkg" new "$lines" "$work/new.out" "ls $form" "${args[@]}" ls
        if [ -n "${OLD:-}" ]; then
            run "$OLD" old "$lines" "$work/old.out" "ls $form" "${args[@]}" ls
            # The header names the temporary catalog directory of each run.
            cmp -s <(sed 's/tmp-relinfo[0-9]*/tmp-relinfo/' "$work/old.out") \
                <(sed 's/tmp-relinfo[0-9]*/tmp-relinfo/' "$work/new.out") ||
                echo "     the outputs differ"
        fi
    done
    kill "$server_pid" 2>/dev/null || true
    wait "$server_pid" 2>/dev/null || true
    server_pid=
done

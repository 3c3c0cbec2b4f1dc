#!/usr/bin/env bash
# Times the package listing over a package index of about 100,000 lines (ten platforms, two
# architectures, 5,000 packages each), served over HTTP from 127.0.0.1: the listing alone as
# the ls command runs it (tables printed), and the listing followed by the checksum list load
# and lookup (a checksum list of the same size) as the download phase begins. Reports median
# times and peak RSS.
#
# Usage: bench/listing_bench.sh [BUILD_DIR]   (default: build; RUNS=10 to change the runs)
# Needs: hyperfine, python3, /usr/bin/time.
set -euo pipefail

src_dir=$(cd "$(dirname "$0")/.." && pwd)
build_dir=$(realpath -m "${1:-$src_dir/build}")
runs=${RUNS:-10}

source "$src_dir/bench/bench-lib.sh"
server_pid=
bench_cleanup() {
    if [ -n "$server_pid" ]; then kill "$server_pid" 2>/dev/null || true; fi
}
bench_start listing-bench make_sample_repo
driver=$(bench_driver listing_bench)

release=$("$build_dir/tests/make_sample_repo" --index-only --packages 5000 --size 0 "$work/tree")
echo "index: $(wc -l <"$release/latest.txt") lines, $(du -h --apparent-size "$release/latest.txt" | cut -f1)"
echo "checksum list: $(wc -l <"$release/md5.txt") lines, $(du -h --apparent-size "$release/md5.txt" | cut -f1)"

python3 -u -m http.server 0 --bind 127.0.0.1 --directory "$work/tree" >"$work/http.log" 2>&1 &
server_pid=$!
port=
for _ in $(seq 100); do
    port=$(sed -n 's/.* port \([0-9][0-9]*\).*/\1/p' "$work/http.log" | head -1)
    [ -n "$port" ] && break
    sleep 0.1
done
[ -n "$port" ] || { echo "the HTTP server did not start" >&2; exit 1; }
url="http://127.0.0.1:$port/linuxrepo/QAB/1.4"

mkdir -p "$work/t1" "$work/t2"
list_cmd="$driver $url $work/t1"
md5_cmd="$driver $url $work/t2 md5"
$md5_cmd >/dev/null

hyperfine --warmup 2 --runs "$runs" --export-json "$work/times.json" \
    -n list "$list_cmd" -n list+md5 "$md5_cmd"

/usr/bin/time -v $list_cmd >/dev/null 2>"$work/rss-list.txt"
/usr/bin/time -v $md5_cmd >/dev/null 2>"$work/rss-md5.txt"
rss_list=$(peak_rss_kib "$work/rss-list.txt")
rss_md5=$(peak_rss_kib "$work/rss-md5.txt")
grep '^platforms:' "$work/rss-md5.txt" || true

python3 - "$work/times.json" "$rss_list" "$rss_md5" <<'PY'
import json, sys
results = {r["command"]: r["median"] for r in json.load(open(sys.argv[1]))["results"]}
print(f"median list:     {results['list'] * 1000:.0f} ms, peak RSS {int(sys.argv[2]) / 1024:.1f} MiB")
print(f"median list+md5: {results['list+md5'] * 1000:.0f} ms, peak RSS {int(sys.argv[3]) / 1024:.1f} MiB")
PY

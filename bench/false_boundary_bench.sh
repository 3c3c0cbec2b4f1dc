#!/usr/bin/env bash
# Times extract() on installers whose one payload holds many false member boundaries: a stub
# followed by one gzip member in stored deflate blocks whose content is COPIES repetitions of a
# 10-byte gzip header that passes the boundary tests (every copy is a boundary candidate inside
# the member's data). Reports the median time of each size and the peak RSS of the largest.
#
# Usage: bench/false_boundary_bench.sh [BUILD_DIR] [COPIES...]
#        (default: build; 32000 and 100000 copies; RUNS=3 to change the runs)
# Needs: hyperfine, python3, /usr/bin/time.
set -euo pipefail

src_dir=$(cd "$(dirname "$0")/.." && pwd)
build_dir=$(realpath -m "${1:-$src_dir/build}")
shift || true
sizes=("$@")
[ ${#sizes[@]} -gt 0 ] || sizes=(32000 100000)
runs=${RUNS:-3}

source "$src_dir/bench/bench-lib.sh"
bench_start false-boundary-bench
driver=$(bench_driver extract_bench)

for copies in "${sizes[@]}"; do
    installer="$work/installer-$copies"
    python3 - "$installer" "$copies" <<'PY'
import struct, sys, zlib
path, copies = sys.argv[1], int(sys.argv[2])
header = bytes([0x1F, 0x8B, 0x08, 0, 0, 0, 0, 0, 0, 3])
content = header * copies
deflate = zlib.compressobj(0, zlib.DEFLATED, -15)
body = deflate.compress(content) + deflate.flush()
member = header + body + struct.pack("<II", zlib.crc32(content), len(content) & 0xFFFFFFFF)
with open(path, "wb") as f:
    f.write(b"\x7fELF\x02\x01\x01\x00 bench stub\n")
    f.write(member)
PY
    echo "installer: $copies false boundaries, $(stat -c %s "$installer") bytes"
    out="$work/out-$copies"
    hyperfine --runs "$runs" --export-json "$work/run-$copies.json" \
        --prepare "rm -rf $out && mkdir -p $out" -n "$copies" "$driver extract $installer $out"
done
last=${sizes[${#sizes[@]}-1]}
rm -rf "$work/out-$last" && mkdir -p "$work/out-$last"
/usr/bin/time -v "$driver" extract "$work/installer-$last" "$work/out-$last" >/dev/null \
    2>"$work/rss.txt"
echo "peak RSS ($last copies): $(($(peak_rss_kib "$work/rss.txt") / 1024)) MiB"

#!/usr/bin/env bash
# Peak memory of check, inspect and inspect --json on two hostile installers: four tar payloads
# of 70,000 entries with 4 KB names each, and 1,000,000 empty gzip members after a stub. With
# OLD=path/to/an/older/veqlpkg the same runs of that build are shown beside ours.
#
# Usage: bench/hostile_map_bench.sh [BUILD_DIR]   (default: build)
# Needs: python3, /usr/bin/time. Uses about 30 MB in TMPDIR.
set -euo pipefail

src_dir=$(cd "$(dirname "$0")/.." && pwd)
build_dir=$(realpath -m "${1:-$src_dir/build}")
work=$(mktemp -d "${TMPDIR:-/tmp}/hostile-map.XXXXXX")
trap 'rm -rf "$work"' EXIT

python3 - "$work" <<'PY'
import gzip, io, sys, tarfile, zlib
work = sys.argv[1]
stub = b"#!/bin/sh\nexit 0\n" + b"#" * 4000 + b"\n"

def member(data):
    out = io.BytesIO()
    with gzip.GzipFile(fileobj=out, mode="wb", mtime=0) as f:
        f.write(data)
    return out.getvalue()

with open(f"{work}/many-entries", "wb") as f:
    f.write(stub)
    for p in range(4):
        raw = io.BytesIO()
        with tarfile.open(fileobj=raw, mode="w", format=tarfile.GNU_FORMAT) as t:
            for i in range(70000):
                info = tarfile.TarInfo(f"p{p}-{i:06d}-" + "n" * 4080)
                t.addfile(info, io.BytesIO(b""))
        f.write(member(raw.getvalue()))

empty = member(b"")
with open(f"{work}/many-members", "wb") as f:
    f.write(stub)
    f.write(empty * 1000000)
PY
ls -l "$work/many-entries" "$work/many-members" | awk '{print $5, $9}'

peak() { sed -n 's/.*Maximum resident set size (kbytes): //p' "$1"; }
run() {
    local bin=$1 label=$2
    shift 2
    /usr/bin/time -v "$bin" "$@" >"$work/out" 2>"$work/time" || true
    printf '%-10s %-40s peak RSS %7d KiB, output %10d bytes\n' "$label" "$*" \
        "$(peak "$work/time")" "$(stat -c %s "$work/out")"
}
for file in many-entries many-members; do
    for args in "check $work/$file" "inspect $work/$file" "inspect $work/$file --json"; do
        # shellcheck disable=SC2086
        run "$build_dir/veqlpkg" new $args
        # shellcheck disable=SC2086
        if [ -n "${OLD:-}" ]; then run "$OLD" old $args; fi
    done
done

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
        "$build_dir/src/libveqlpkg_core.a" -lcurl -lssl -lcrypto -lz -lgpgme -ltomlplusplus -pthread \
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

#!/usr/bin/env bash
# Runs every fuzz target of a fuzzing build for a given number of seconds each.
# Usage: [FUZZ_JOBS=N] scripts/run-fuzz.sh BUILD_DIR SECONDS [TARGET...]
# Each target starts from its seed corpus (tests/fuzz/corpus/<name>, only read) and keeps
# what it finds in BUILD_DIR/fuzz-run/<name>/corpus; extraction targets work below that run's
# own scratch directory. Findings are saved as BUILD_DIR/fuzz-run/<name>/crash-* (or leak-*,
# timeout-*, oom-*). Exits with 1 when any target reported a finding.
set -uo pipefail

build_dir=$(cd "$1" && pwd)
seconds=$2
shift 2
src_dir=$(cd "$(dirname "$0")/.." && pwd)

targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  for bin in "$build_dir"/fuzz/*_fuzz; do
    [ -x "$bin" ] && targets+=("$(basename "$bin" _fuzz)")
  done
fi
if [ ${#targets[@]} -eq 0 ]; then
  echo "run-fuzz: no fuzz targets in $build_dir/fuzz" >&2
  exit 1
fi

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1:symbolize=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-halt_on_error=1:print_stacktrace=1}

# Runs one target; its verdict line goes to $run/verdict.
run_one() {
  local name=$1
  local bin="$build_dir/fuzz/${name}_fuzz"
  local run="$build_dir/fuzz-run/$name"
  local seeds="$src_dir/tests/fuzz/corpus/$name"
  local tmp log status execs
  mkdir -p "$run/corpus"
  # Scratch directories for the extraction targets: in memory when possible (five times the
  # executions of a disk), marked so that the targets check nothing else appears there.
  tmp=$(mktemp -d /dev/shm/veqlpkg-fuzz-run.XXXXXX 2>/dev/null) || tmp=$(mktemp -d "$run/tmp.XXXXXX")
  touch "$tmp/.veqlpkg-fuzz-tmp"
  log="$run/log.txt"
  (cd "$run" && TMPDIR="$tmp" "$bin" "$run/corpus" "$seeds" \
      -max_total_time="$seconds" -timeout=30 -rss_limit_mb=2560 \
      -artifact_prefix="$run/" -print_final_stats=1) >"$log" 2>&1
  status=$?
  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  if [ $status -ne 0 ]; then
    echo "$name: FINDING (status $status, ${execs:-?} executions), see $log" >"$run/verdict"
  else
    echo "$name: ok, ${execs:-?} executions" >"$run/verdict"
  fi
  rm -rf "$tmp"
}

# FUZZ_JOBS targets at a time (default: one per processor), each on one core.
jobs=${FUZZ_JOBS:-$(nproc)}
running=0
for name in "${targets[@]}"; do
  echo "=== $name: ${seconds}s"
  rm -f "$build_dir/fuzz-run/$name/verdict"
  run_one "$name" &
  running=$((running + 1))
  if [ "$running" -ge "$jobs" ]; then
    wait -n
    running=$((running - 1))
  fi
done
wait

failed=()
echo "=== fuzz summary"
for name in "${targets[@]}"; do
  verdict="$build_dir/fuzz-run/$name/verdict"
  if [ ! -f "$verdict" ] || grep -q FINDING "$verdict"; then
    failed+=("$name")
    cat "$verdict" 2>/dev/null || echo "$name: no verdict"
    tail -n 60 "$build_dir/fuzz-run/$name/log.txt"
  else
    cat "$verdict"
  fi
done
if [ ${#failed[@]} -ne 0 ]; then
  echo "run-fuzz: findings in: ${failed[*]}" >&2
  exit 1
fi

#!/usr/bin/env bash
# Runs the demo (scripts/demo.sh) from a checkout that lies inside a directory only its owner
# can enter (mode 0700, as home directories often are), and checks that it passes and leaves
# its results in BUILD_DIR/demo. The checkout is a copy of the demo's scripts beside a build
# directory holding copies of the built tool and sample-repository generator.
# Usage: demo_private_dir.sh CASE VEQLPKG MAKE_SAMPLE_REPO
# CASE: as_caller (the demo runs as the calling user; as root, nginx's workers run as nobody)
#     | as_nobody (root hands the checkout to nobody and runs the demo as that ordinary user).
# Exit 0 pass, 1 fail, 77 skipped (nginx is not installed, or as_nobody without root).
set -euo pipefail

case_name=$1
tool=$(realpath "$2")
generator=$(realpath "$3")
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
scripts=$here/../../scripts

case ":$PATH:" in *:/usr/sbin:*) ;; *) PATH=$PATH:/usr/sbin ;; esac
for cmd in nginx openssl python3 curl tar gzip md5sum; do
  if ! command -v "$cmd" >/dev/null; then
    echo "SKIP: $cmd is not installed (scripts/install-deps.sh installs it)"
    exit 77
  fi
done
case $case_name in
  as_caller) ;;
  as_nobody)
    if [ "$(id -u)" -ne 0 ] || ! command -v setpriv >/dev/null; then
      echo "SKIP: running the demo as nobody needs root and setpriv"
      exit 77
    fi
    ;;
  *) echo "demo_private_dir.sh: unknown case $case_name" >&2; exit 2 ;;
esac

scratch=$(mktemp -d "${TMPDIR:-/tmp}/veqlpkg-demo-$case_name.XXXXXX")
finish() {
  local status=$?
  if [ "$status" -eq 0 ]; then
    rm -rf "$scratch"
  else
    echo "files of the failed case are kept in $scratch" >&2
  fi
  exit "$status"
}
trap finish EXIT

fail() {
  echo "FAIL [$case_name]: $*" >&2
  if [ -f "$scratch/demo.log" ]; then
    echo "--- demo output" >&2
    cat "$scratch/demo.log" >&2
  fi
  exit 1
}

# scratch (only the case's owner needs to enter it) / private (0700) / checkout.
private=$scratch/private
checkout=$private/checkout
mkdir -p "$checkout/scripts" "$checkout/build/tests"
cp "$scripts/demo.sh" "$scripts/demo-lib.sh" "$checkout/scripts/"
cp "$tool" "$checkout/build/veqlpkg"
cp "$generator" "$checkout/build/tests/make_sample_repo"
chmod 700 "$private"

# The run keeps the caller's TMPDIR; the demo's own scratch files go there.
status=0
case $case_name in
  as_caller)
    (cd "$checkout" && bash scripts/demo.sh build) >"$scratch/demo.log" 2>&1 || status=$?
    ;;
  as_nobody)
    chmod 711 "$scratch"
    chown -R nobody:nogroup "$private"
    (cd "$checkout" &&
      HOME=$private setpriv --reuid=nobody --regid=nogroup --clear-groups \
        bash scripts/demo.sh build) >"$scratch/demo.log" 2>&1 || status=$?
    ;;
esac
[ "$status" -eq 0 ] || fail "the demo ended with status $status"

demo=$checkout/build/demo
for f in work/REZURazeduv/MD5SUMS managed/MD5SUMS; do
  [ -s "$demo/$f" ] || fail "the demo left no $demo/$f"
done
grep -q '^nginx stopped; demo finished' "$scratch/demo.log" || fail "the demo did not finish"
served=$(sed -n 's/^nginx PID [0-9]* serves \(.*\) at https:.*/\1/p' "$scratch/demo.log")
[ -n "$served" ] || fail "the demo did not say which directory nginx served"
case $served in
  "$demo"/*) ;;
  *) [ ! -e "$served" ] || fail "the demo left its served copy $served behind" ;;
esac
echo "PASS [$case_name]"

#!/usr/bin/env bash
# Runs the demo (scripts/demo.sh) from a checkout that lies inside a directory only its owner
# can enter (mode 0700, as home directories often are), and checks that it passes and leaves
# its results in BUILD_DIR/demo. The checkout is a copy of the demo's scripts beside a build
# directory holding copies of the built tool and sample-repository generator. Then starts the
# demo's repository again with scripts/demo-serve.sh (`make demo-serve`) in the background,
# runs the first `ls` of the commands the demo printed against it, stops it as Ctrl-C does
# (SIGINT to its process group) and checks that it removed what it made.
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
cp "$scripts/demo.sh" "$scripts/demo-lib.sh" "$scripts/demo-serve.sh" "$checkout/scripts/"
cp "$tool" "$checkout/build/veqlpkg"
cp "$generator" "$checkout/build/tests/make_sample_repo"
chmod 700 "$private"

# Runs a command as the case's user, from the checkout. The run keeps the caller's TMPDIR; the
# demo's own scratch files go there.
as_user() {
  case $case_name in
    as_caller) (cd "$checkout" && "$@") ;;
    as_nobody)
      (cd "$checkout" &&
        HOME=$private setpriv --reuid=nobody --regid=nogroup --clear-groups "$@")
      ;;
  esac
}
if [ "$case_name" = as_nobody ]; then
  chmod 711 "$scratch"
  chown -R nobody:nogroup "$private"
fi
status=0
as_user bash scripts/demo.sh build >"$scratch/demo.log" 2>&1 || status=$?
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

# The demo's repository again: the commands the demo printed at its end (the same port when it
# is free, which it is unless another program took it meanwhile) work against it.
# Job control gives the server a process group of its own, whose SIGINT is not ignored.
serve_log=$scratch/serve.log
set -m
as_user bash scripts/demo-serve.sh build >"$serve_log" 2>&1 &
serve_job=$!
set +m
for ((i = 0; i < 200; i++)); do
  grep -q '^demo-serve: Ctrl-C stops the server' "$serve_log" && break
  kill -0 "$serve_job" 2>/dev/null || break
  sleep 0.1
done
fail_serving() {
  kill -INT -- "-$serve_job" 2>/dev/null || true
  wait "$serve_job" 2>/dev/null || true
  fail "$* (demo-serve's output:"$'\n'"$(cat "$serve_log"))"
}
grep -q '^demo-serve: Ctrl-C stops the server' "$serve_log" || fail_serving "demo-serve did not start"
# The lines to paste, from the demo's end and from demo-serve's start.
try_lines() {
  sed -n '/^While it runs, in another shell:$/,$ s/^    //p' "$1"
}
mask_port() {
  sed 's/127\.0\.0\.1:[0-9]*/127.0.0.1:PORT/'
}
[ "$(try_lines "$scratch/demo.log" | mask_port)" = "$(try_lines "$serve_log" | mask_port)" ] ||
  fail_serving "demo-serve prints other commands than the demo"
# The set-up lines (export, the shell function, cd) and the first command, an ls.
commands=$(try_lines "$serve_log" | sed -n '1,/ ls$/p')
[[ $commands == *" ls" ]] || fail_serving "no ls among the commands to try"
as_user bash -euc "$commands" </dev/null >"$scratch/try.log" 2>&1 ||
  fail_serving "the printed ls failed: $(cat "$scratch/try.log")"
grep -q 'agent-core' "$scratch/try.log" || fail_serving "the printed ls lists no agent-core package"
made=$(sed -n 's|^demo-serve: nginx PID [0-9]* serves \(.*\)/www at https:.*|\1|p' "$serve_log")
nginx_pid=$(sed -n 's|^demo-serve: nginx PID \([0-9]*\) serves .*|\1|p' "$serve_log")
[ -n "$made" ] && [ -d "$made" ] || fail_serving "demo-serve did not say where its files are"

kill -INT -- "-$serve_job"
serve_status=0
wait "$serve_job" || serve_status=$?
[ "$serve_status" -eq 0 ] || fail "demo-serve ended with status $serve_status after SIGINT"
[ ! -e "$made" ] || fail "demo-serve left $made behind"
! kill -0 "$nginx_pid" 2>/dev/null || fail "nginx (PID $nginx_pid) still runs after demo-serve ended"
grep -q "^demo-serve: nginx stopped; $made removed" "$serve_log" ||
  fail "demo-serve did not say that it stopped"
echo "PASS [$case_name]"

#!/usr/bin/env bash
# `make demo-serve`: starts the repository of the last `make demo` again, in the foreground, for
# trying commands against it: nginx over TLS on 127.0.0.1, on the port the demo used when it is
# free, serving a copy of BUILD_DIR/demo/www, with the demo's CA. Prints the commands to try,
# then runs until Ctrl-C (SIGINT) or SIGTERM, when it stops nginx by its PID and removes the
# copy and the server's files, everything it made (all in one scratch directory under $TMPDIR).
# A server certificate that expires within the hour is made again in BUILD_DIR/demo/tls.
# Usage: scripts/demo-serve.sh [BUILD_DIR]
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
source "$here/demo-lib.sh"

build=$(cd "${1:-build}" && pwd)
demo=$build/demo
for f in "$demo/www/linuxrepo" "$demo/tls/demo-ca.pem" "$demo/catalog" "$build/veqlpkg"; do
  if [ ! -e "$f" ]; then
    echo "demo-serve: $f is missing; run make demo first" >&2
    exit 1
  fi
done
for cmd in nginx openssl python3 curl; do
  command -v "$cmd" >/dev/null || { echo "demo-serve: $cmd is missing; run scripts/install-deps.sh" >&2; exit 1; }
done
unset HTTPS_PROXY https_proxy HTTP_PROXY http_proxy ALL_PROXY all_proxy NO_PROXY no_proxy

NGINX_PID=""
scratch=""
finish() {
  local status=$?
  veq_stop_pid "$NGINX_PID"
  if [ -n "$scratch" ]; then
    rm -rf "$scratch"
    echo "demo-serve: nginx stopped; $scratch removed"
  fi
  exit "$status"
}
trap finish EXIT
# Ctrl-C and SIGTERM are the way to stop it: a clean end, status 0.
trap 'exit 0' INT TERM

if ! openssl x509 -checkend 3600 -noout -in "$demo/tls/demo-server.pem" >/dev/null 2>&1; then
  echo "demo-serve: the demo's certificates expire within the hour; making new ones in $demo/tls"
  veq_make_ca "$demo/tls" demo
fi

# As in the demo: run as root, nginx's workers run as nobody, who may not enter the checkout, so
# they serve a copy that every user can read.
scratch=$(mktemp -d "${TMPDIR:-/tmp}/veqlpkg-demo-serve.XXXXXX")
chmod 755 "$scratch"
mkdir "$scratch/www"
cp -R "$demo/www/." "$scratch/www/"
chmod -R a+rX "$scratch/www"

# The port the demo used, so that the commands it printed work as they are.
VEQ_NGINX_PORT=$(sed -n 's/^ *listen 127\.0\.0\.1:\([0-9]*\) ssl;$/\1/p' "$demo/nginx/nginx.conf" \
  2>/dev/null || true)
VEQ_NGINX_PORT=$VEQ_NGINX_PORT veq_start_nginx "$scratch/nginx" "$scratch/www" \
  "$demo/tls/demo-server.pem" "$demo/tls/demo-server.key" "$demo/tls/demo-ca.pem" \
  /linuxrepo/QAB/1.4/latest.txt
echo "demo-serve: nginx PID $NGINX_PID serves $scratch/www at https://127.0.0.1:$NGINX_PORT/linuxrepo"
echo "(a copy of $demo/www; its configuration and logs are in $scratch/nginx)"
echo
veq_demo_try_it "$build" "$NGINX_PORT"
echo
echo "demo-serve: Ctrl-C stops the server"
# wait returns early when a trapped signal arrives, so the trap runs at once.
status=0
wait "$NGINX_PID" || status=$?
NGINX_PID=""
echo "demo-serve: nginx ended by itself with status $status; the end of its log:" >&2
tail -n 5 "$scratch/nginx/nginx-error.log" >&2 || true
exit 1

# Shell functions shared by the demo (scripts/demo.sh) and the tests in tests/integration/:
# a private CA and server certificate made with openssl, nginx serving a directory over TLS on
# a free loopback port, tinyproxy as an HTTP CONNECT proxy, and a managed-looking installer.
# Every server runs with its own configuration, pid and log files inside a scratch directory
# and is stopped by its PID. Source this file from bash; it sets no shell options of its own.

# nginx lives in /usr/sbin, which the PATH of ordinary users often lacks.
case ":$PATH:" in *:/usr/sbin:*) ;; *) PATH=$PATH:/usr/sbin ;; esac

# Prints a TCP port of 127.0.0.1 that is free at this moment.
veq_free_port() {
  python3 -c 'import socket
s = socket.socket()
s.bind(("127.0.0.1", 0))
print(s.getsockname()[1])
s.close()'
}

# veq_make_ca DIR NAME [HOST...]: writes DIR/NAME-ca.pem (a CA certificate), DIR/NAME-ca.key
# and, signed by that CA for 127.0.0.1, localhost and the HOSTs, DIR/NAME-server.pem and
# DIR/NAME-server.key.
# Uses its own openssl configuration, so the system's openssl.cnf plays no part.
veq_make_ca() {
  local dir=$1 name=$2 host names=DNS:localhost
  shift 2
  for host in "$@"; do names+=",DNS:$host"; done
  mkdir -p "$dir"
  cat >"$dir/$name-ca.cnf" <<EOF
[req]
distinguished_name = dn
prompt = no
x509_extensions = ca_ext
[dn]
CN = veqlpkg $name test CA
[ca_ext]
basicConstraints = critical,CA:TRUE
keyUsage = critical,keyCertSign,cRLSign
subjectKeyIdentifier = hash
EOF
  cat >"$dir/$name-server.cnf" <<EOF
[req]
distinguished_name = dn
prompt = no
[dn]
CN = 127.0.0.1
EOF
  cat >"$dir/$name-server.ext" <<EOF
basicConstraints = CA:FALSE
keyUsage = critical,digitalSignature
extendedKeyUsage = serverAuth
subjectAltName = IP:127.0.0.1,$names
EOF
  (
    umask 077
    openssl req -x509 -config "$dir/$name-ca.cnf" -newkey ec \
      -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 \
      -keyout "$dir/$name-ca.key" -out "$dir/$name-ca.pem" 2>/dev/null &&
      openssl req -new -config "$dir/$name-server.cnf" -newkey ec \
        -pkeyopt ec_paramgen_curve:prime256v1 -nodes \
        -keyout "$dir/$name-server.key" -out "$dir/$name-server.csr" 2>/dev/null &&
      openssl x509 -req -in "$dir/$name-server.csr" -CA "$dir/$name-ca.pem" \
        -CAkey "$dir/$name-ca.key" -CAcreateserial -days 2 \
        -extfile "$dir/$name-server.ext" -out "$dir/$name-server.pem" 2>/dev/null
  ) || { echo "veq_make_ca: openssl failed" >&2; return 1; }
  chmod 644 "$dir/$name-ca.pem" "$dir/$name-server.pem"
}

# Waits until a TLS server on 127.0.0.1:PORT answers a request for PATH with a certificate that
# CAFILE trusts, while PID lives. Returns 1 when PID ends or 10 seconds pass.
veq_wait_https() {
  local pid=$1 port=$2 cafile=$3 path=$4 i
  for ((i = 0; i < 100; i++)); do
    kill -0 "$pid" 2>/dev/null || return 1
    if curl -sS --noproxy '*' --cacert "$cafile" -o /dev/null "https://127.0.0.1:$port$path" \
      2>/dev/null; then
      return 0
    fi
    sleep 0.1
  done
  return 1
}

# veq_start_nginx DIR ROOT CERT KEY CAFILE PROBE: serves ROOT over TLS on a free port of
# 127.0.0.1 with nginx, configured, logged and pid-filed in DIR. Sets NGINX_PID and NGINX_PORT.
# PROBE is a path that must answer 200 before the server counts as up; a port that another
# process takes in the meantime makes it try another one. VEQ_NGINX_EXTRA, when set, holds
# directives added to the server block (such as "limit_rate 20m;" for a slow repository). Started as root, nginx runs its
# workers as nobody, so ROOT must lie where every user can read it. VEQ_NGINX_PORT, when set,
# is the port tried first (another free one when it is taken).
veq_start_nginx() {
  local dir=$1 root=$2 cert=$3 key=$4 cafile=$5 probe=$6 attempt code user_line=""
  mkdir -p "$dir/temp"
  if [ "$(id -u)" -eq 0 ]; then
    # The master reads the key as root; the workers only need to read the served tree.
    user_line="user nobody nogroup;"
    chmod 755 "$dir"
  fi
  for ((attempt = 0; attempt < 5; attempt++)); do
    if [ "$attempt" -eq 0 ] && [ -n "${VEQ_NGINX_PORT:-}" ]; then
      NGINX_PORT=$VEQ_NGINX_PORT
    else
      NGINX_PORT=$(veq_free_port)
    fi
    cat >"$dir/nginx.conf" <<EOF
$user_line
worker_processes 1;
pid "$dir/nginx.pid";
error_log "$dir/nginx-error.log" info;
events { worker_connections 64; }
http {
  access_log "$dir/nginx-access.log";
  client_body_temp_path "$dir/temp/body";
  proxy_temp_path "$dir/temp/proxy";
  fastcgi_temp_path "$dir/temp/fastcgi";
  uwsgi_temp_path "$dir/temp/uwsgi";
  scgi_temp_path "$dir/temp/scgi";
  default_type application/octet-stream;
  server {
    listen 127.0.0.1:$NGINX_PORT ssl;
    ssl_certificate "$cert";
    ssl_certificate_key "$key";
    root "$root";
    ${VEQ_NGINX_EXTRA:-}
  }
}
EOF
    nginx -p "$dir" -c "$dir/nginx.conf" -e "$dir/nginx-error.log" -g 'daemon off;' \
      </dev/null >>"$dir/nginx-console.log" 2>&1 &
    NGINX_PID=$!
    if veq_wait_https "$NGINX_PID" "$NGINX_PORT" "$cafile" "$probe"; then
      code=$(curl -sS --noproxy '*' --cacert "$cafile" -o /dev/null -w '%{http_code}' \
        "https://127.0.0.1:$NGINX_PORT$probe" 2>/dev/null) || code=none
      [ "$code" = 200 ] && return 0
      veq_stop_pid "$NGINX_PID"
      NGINX_PID=""
      echo "veq_start_nginx: $probe answers with status $code, not 200;" \
        "see $dir/nginx-error.log" >&2
      if [ -n "$user_line" ]; then
        echo "veq_start_nginx: the workers run as nobody, who must be able to read $root" \
          "and enter every directory above it" >&2
      fi
      return 1
    fi
    veq_stop_pid "$NGINX_PID"
    NGINX_PID=""
  done
  echo "veq_start_nginx: nginx did not come up; see $dir/nginx-error.log" >&2
  return 1
}

# veq_start_tinyproxy DIR ALLOWED_PORT: runs tinyproxy in the foreground on a free port of
# 127.0.0.1, allowing CONNECT to ALLOWED_PORT only, with its configuration, pid and log
# (TINYPROXY_LOG, which records every CONNECT) in DIR. Sets TINYPROXY_PID and TINYPROXY_PORT.
veq_start_tinyproxy() {
  local dir=$1 allowed=$2 attempt i user_lines=""
  mkdir -p "$dir"
  TINYPROXY_LOG=$dir/tinyproxy.log
  : >"$TINYPROXY_LOG"
  if [ "$(id -u)" -eq 0 ]; then
    # tinyproxy drops to this user before it opens its log and removes its pid file.
    user_lines=$'User nobody\nGroup nogroup'
    chown nobody:nogroup "$dir" "$TINYPROXY_LOG"
  fi
  for ((attempt = 0; attempt < 5; attempt++)); do
    TINYPROXY_PORT=$(veq_free_port)
    cat >"$dir/tinyproxy.conf" <<EOF
$user_lines
Port $TINYPROXY_PORT
Listen 127.0.0.1
Timeout 30
MaxClients 16
LogFile "$TINYPROXY_LOG"
LogLevel Connect
PidFile "$dir/tinyproxy.pid"
Allow 127.0.0.1
ConnectPort $allowed
EOF
    tinyproxy -d -c "$dir/tinyproxy.conf" </dev/null >>"$dir/tinyproxy-console.log" 2>&1 &
    TINYPROXY_PID=$!
    for ((i = 0; i < 100; i++)); do
      kill -0 "$TINYPROXY_PID" 2>/dev/null || break
      if (exec 3<>"/dev/tcp/127.0.0.1/$TINYPROXY_PORT") 2>/dev/null; then
        return 0
      fi
      sleep 0.1
    done
    veq_stop_pid "$TINYPROXY_PID"
    TINYPROXY_PID=""
  done
  echo "veq_start_tinyproxy: tinyproxy did not come up; see $TINYPROXY_LOG" >&2
  return 1
}

# veq_demo_try_it BUILD PORT: prints how to start the demo's repository (BUILD/demo) again with
# `make demo-serve` and the commands to try against it on PORT of 127.0.0.1, ready to paste into
# another shell: the CA trusted through SSL_CERT_FILE, a shell function that runs the built tool
# with the demo's catalog and repository, then the commands, run in the demo's work directory.
veq_demo_try_it() {
  local build demo checkout port=$2 serve
  checkout=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
  printf -v serve 'make -C %q demo-serve' "$checkout"
  [ "$1" = "$checkout/build" ] || serve+=$(printf ' BUILD_DIR=%q' "$1")
  printf -v build %q "$1"
  printf -v demo %q "$1/demo"
  cat <<EOF
Start the demo's repository again (in the foreground; Ctrl-C stops it and removes its copy):

    $serve

While it runs, in another shell:

    export SSL_CERT_FILE=$demo/tls/demo-ca.pem
    veqlpkg() { $build/veqlpkg --inputdir $demo/catalog --repo_url https://127.0.0.1:$port/linuxrepo "\$@"; }
    cd $demo/work
    veqlpkg --product ru9 --platform "rhel8 ub22 sles15" ls
    veqlpkg --product ru9 --platform "rhel8 ub22" --json ls
    veqlpkg --product ru9 --platform sles15 --dry-run dl
    veqlpkg --product ru9 --platform sles15 dl
    veqlpkg --product ru9 --platform "ub22 sles15" --uber --sha256 dl
    veqlpkg --product ru9 --platform sles15 --outdir ../managed rp ../customer/LinuxInstaller_ZAVI
EOF
}

# Stops the process PID that this shell started: SIGTERM, then SIGKILL after 5 seconds.
veq_stop_pid() {
  local pid=$1 i
  [ -n "$pid" ] || return 0
  kill -TERM "$pid" 2>/dev/null || return 0
  for ((i = 0; i < 50; i++)); do
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  kill -KILL "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
}

# veq_make_customer_installer OUT DIR: writes OUT, an installer as a management server hands
# it out: a binary stub followed by one gzip'd tar with the four management files, the
# manifest naming a proxy. The files are made in DIR.
veq_make_customer_installer() {
  local out=$1 dir=$2
  mkdir -p "$dir/files"
  cat >"$dir/files/manifest" <<EOF
product_id=ZAVI
product_version=14.1
server_host=zavi.corp.example
proxy_host=proxy.corp.example
proxy_port=3128
EOF
  printf '<vantrel server="zavi.corp.example" port="443"/>\n' >"$dir/files/vantrel.xml"
  printf 'customer licence 0042\n' >"$dir/files/veq.slf"
  printf 'serdef v1 customer-0042\n' >"$dir/files/serdef.dat"
  {
    printf '\177ELF\002\001\001\000customer stub\n'
    head -c 2048 /dev/zero
    tar -C "$dir/files" --owner=0 --group=0 -cf - manifest vantrel.xml veq.slf serdef.dat |
      gzip -n -6
  } >"$out"
  chmod 755 "$out"
}

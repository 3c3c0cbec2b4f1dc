#!/usr/bin/env bash
# Installs the Debian packages that building, testing and the demo need, then the tests' npm
# packages (scripts/install-test-tools.sh). Idempotent: only missing packages are installed,
# and the package lists are refreshed only when something is missing.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config
  libcurl4-openssl-dev libssl-dev zlib1g-dev libdeflate-dev nlohmann-json3-dev libtomlplusplus-dev
  libgtest-dev googletest libcpp-httplib-dev libexpected-dev
  python3 openssl curl tar libarchive-tools pigz hyperfine
  nginx tinyproxy-bin
  clang clang-format libclang-rt-dev llvm
  mandoc bash-completion dpkg-dev file lintian
  libgpgme-dev gnupg gpgv
  nodejs
)
# npm runs the bill-of-materials validator's install. A nodejs package that brings its own npm
# (and conflicts with Debian's) leaves the command in place already.
if ! command -v npm >/dev/null; then packages+=(npm); fi

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exec bash "$here/install-test-tools.sh"
fi

echo "install-deps: installing ${missing[*]}"
SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive

# nginx is only run by the demo and the end-to-end tests, each with its own configuration on
# a loopback port. Keep the package's system service from starting while it is installed,
# unless the machine already has a policy for that.
policy=/usr/sbin/policy-rc.d
if [ ! -e "$policy" ]; then
  printf '#!/bin/sh\nexit 101\n' | $SUDO tee "$policy" >/dev/null
  $SUDO chmod 755 "$policy"
  trap '$SUDO rm -f "$policy"' EXIT
fi

$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null

bash "$here/install-test-tools.sh"

#!/usr/bin/env bash
# Installs the tests' npm packages (the bill-of-materials validator of tests/sbom) at the
# versions its package-lock.json pins. Idempotent: nothing is fetched while node_modules holds
# what the current lock file lists.
set -euo pipefail

dir="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)/tests/sbom"
stamp="$dir/node_modules/.installed-lock.sha256"
want=$(sha256sum "$dir/package-lock.json" | cut -d' ' -f1)

if [ -f "$stamp" ] && [ "$(cat "$stamp")" = "$want" ]; then
  exit 0
fi

echo "install-test-tools: npm ci in tests/sbom"
npm ci --prefix "$dir" --no-audit --no-fund --ignore-scripts --loglevel=error
printf '%s\n' "$want" >"$stamp"

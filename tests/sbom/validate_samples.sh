#!/usr/bin/env bash
# Writes the sample bills of materials and validates them against the CycloneDX 1.5 JSON
# schema with the CycloneDX library's validator; a document broken on purpose must fail it.
# Usage: validate_samples.sh WRITE_SAMPLE_SBOMS
# Exit 0 pass, 1 fail, 77 skipped (node or the npm packages are not installed).
set -euo pipefail

writer=$(realpath "$1")
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)

if ! command -v node >/dev/null; then
  echo "SKIP: node is not installed (scripts/install-deps.sh installs it)"
  exit 77
fi
if [ ! -d "$here/node_modules/@cyclonedx/cyclonedx-library" ]; then
  echo "SKIP: the validator is not installed (scripts/install-test-tools.sh installs it)"
  exit 77
fi

scratch=$(mktemp -d "${TMPDIR:-/tmp}/veqlpkg-sbom.XXXXXX")
trap 'rm -rf "$scratch"' EXIT

"$writer" "$scratch"
# The validator must also see the faults of two documents broken on purpose (a hash that is
# not hex, a serial of the wrong form): one run of node checks all four, as it takes a second.
sed 's/"content": "\([0-9a-f]*\)"/"content": "\1x"/' "$scratch/sample.cdx.json" >"$scratch/bad-hash.json"
sed 's/urn:uuid:/urn:uid:/' "$scratch/sample.cdx.json" >"$scratch/bad-serial.json"
status=0
node "$here/validate.mjs" "$scratch"/{sample.cdx,odd.cdx,bad-hash,bad-serial}.json \
  2>"$scratch/errors" || status=$?
found=$(grep -o '[a-z.-]*\.json: not a valid CycloneDX 1.5 document' "$scratch/errors" |
  cut -d: -f1 | sort | tr '\n' ' ')
if [ "$status" -ne 1 ] || [ "$found" != "bad-hash.json bad-serial.json " ]; then
  echo "FAIL: expected exactly bad-hash.json and bad-serial.json refused, got status $status:" >&2
  cat "$scratch/errors" >&2
  exit 1
fi
echo "ok: the sample bills of materials are valid CycloneDX 1.5 documents"

#!/usr/bin/env bash
# Makes the update-signature fixtures with minisign. The secret keys are thrown away; only the
# public keys, the package and its signatures are kept.
set -euo pipefail
cd "$(dirname "$0")"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
minisign -G -W -p key.pub -s "$tmp/key.sec" -f >/dev/null
minisign -G -W -p other.pub -s "$tmp/other.sec" -f >/dev/null
printf 'quvo package 1.0.2\n' >package.bin
sign() {  # sign <out> <secret> <trusted comment> [-l]
  minisign -S -s "$2" -m package.bin -x "$1" -t "$3" ${4:-} >/dev/null
}
sign prehashed.minisig "$tmp/key.sec" "version:1.0.2 platform:linux-x86_64"
sign legacy.minisig "$tmp/key.sec" "version:1.0.2 platform:linux-x86_64" -l
sign other-key.minisig "$tmp/other.sec" "version:1.0.2 platform:linux-x86_64"
sign old-version.minisig "$tmp/key.sec" "version:1.0.0 platform:linux-x86_64"

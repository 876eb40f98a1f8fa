#!/usr/bin/env bash
# Olm and Megolm figures in one run: our native build beside Debian's libolm (with ratios), our
# WebAssembly build in Node, and its Argon2id beside hash-wasm.
#   crypto/bench/olm_bench.sh [build dir]   (default: build)
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-$root/build}
cmake --build "$build" --target quvo_crypto_bench >/dev/null
"$root/crypto/wasm/build.sh"
json=$(mktemp)
trap 'rm -f "$json"' EXIT
"$build/crypto/quvo_crypto_bench" --benchmark_filter='^(Olm|Megolm)' --benchmark_min_time=1 \
  --benchmark_format=json > "$json" 2>/dev/null
node - "$json" <<'JS'
const runs = JSON.parse(require('fs').readFileSync(process.argv[2], 'utf8')).benchmarks
const rate = (name) => runs.find((b) => b.name === name).items_per_second
const line = (label, ours, theirs, unit, perSecond) => {
  const f = (v) => (perSecond ? `${v.toFixed(0)}/s` : `${(1e6 / v).toFixed(1)} µs/message`)
  // ratio > 1: ours is faster
  console.log(`native ${label.padEnd(20)} ours ${f(ours).padStart(18)}   libolm ${f(theirs).padStart(18)}   ours/libolm speed ${(ours / theirs).toFixed(2)}x`)
}
line('Olm round trips', rate('OlmRoundTrip_ours'), rate('OlmRoundTrip_libolm'), '', true)
line('Megolm encrypt', rate('MegolmEncrypt_ours'), rate('MegolmEncrypt_libolm'), '', false)
line('Megolm decrypt', rate('MegolmDecrypt_ours'), rate('MegolmDecrypt_libolm'), '', false)
JS
cd "$root" && npx tsx web/src/security/bench/cryptoBench.ts "$root/web/src/security/generated/quvo-crypto.wasm"

#!/usr/bin/env bash
# The crypto figures side by side in one run, each the median of several runs: our native build
# beside libsodium, libargon2 and libolm; our WebAssembly build in Node and in Debian's chromium
# beside our native build and hash-wasm; then the speed goals, met or not.
#   crypto/bench/bench.sh [--runs N] [build dir]   (defaults: 3, build)
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
runs=3
if [[ "${1:-}" == --runs ]]; then runs=$2; shift 2; fi
build=${1:-$root/build}
cmake --build "$build" --target quvo_crypto_bench >/dev/null
"$root/crypto/wasm/build.sh" >/dev/null
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

echo "crypto/bench/bench.sh: native, $runs runs ..." >&2
"$build/crypto/quvo_crypto_bench" \
  --benchmark_filter='^(Olm|Megolm|Argon2id|Sha256_.*/1048576|Blake2b_.*/1048576)' \
  --benchmark_repetitions="$runs" --benchmark_enable_random_interleaving=true \
  --benchmark_report_aggregates_only=true \
  --benchmark_format=json > "$work/native.json" 2>/dev/null
cd "$root"
echo "crypto/bench/bench.sh: WebAssembly in Node ..." >&2
npx tsx web/src/security/bench/cryptoBench.ts --json --runs "$runs" > "$work/node.json"
echo "crypto/bench/bench.sh: WebAssembly in chromium ..." >&2
npx tsx web/src/security/bench/cryptoBench.ts --chromium --json --runs "$runs" > "$work/chromium.json"

node - "$work" <<'JS'
const fs = require('fs')
const dir = process.argv[2]
const read = (f) => JSON.parse(fs.readFileSync(`${dir}/${f}`, 'utf8'))
const all = read('native.json').benchmarks
// One repetition reports no aggregates.
const native = all.some((b) => b.aggregate_name === 'median') ? all.filter((b) => b.aggregate_name === 'median') : all
const node = read('node.json')
const chromium = read('chromium.json')
const scale = { ns: 1e-3, us: 1, ms: 1e3 }
const bench = (name) => {
  const b = native.find((x) => x.run_name.replace(/\/min_time:.*$/, '') === name)
  if (!b) throw new Error(`no native figure for ${name}`)
  return b
}
const micros = (name) => bench(name).real_time * scale[bench(name).time_unit]
const perSecond = (name) => bench(name).items_per_second

const rows = [
  // [label, unit, native ours, peers, node, chromium, hash-wasm in node, hash-wasm in chromium]
  ['Megolm decrypt', 'µs', 1e6 / perSecond('MegolmDecrypt_ours'), [['libolm', 1e6 / perSecond('MegolmDecrypt_libolm')]],
    node.megolmDecryptMicros, chromium.megolmDecryptMicros],
  ['Megolm encrypt', 'µs', 1e6 / perSecond('MegolmEncrypt_ours'), [['libolm', 1e6 / perSecond('MegolmEncrypt_libolm')]],
    node.megolmEncryptMicros, chromium.megolmEncryptMicros],
  ['Olm round trips', '/s', perSecond('OlmRoundTrip_ours'), [['libolm', perSecond('OlmRoundTrip_libolm')]],
    node.olmRoundTripsPerSecond, chromium.olmRoundTripsPerSecond],
  ['Argon2id 64 MiB t=3 p=1', 'ms', micros('Argon2id_ours') / 1e3,
    [['libsodium', micros('Argon2id_libsodium') / 1e3], ['libargon2', micros('Argon2id_libargon2') / 1e3]],
    node.argon2idMillis, chromium.argon2idMillis, node.hashWasmArgon2idMillis, chromium.hashWasmArgon2idMillis],
  // The derivation a person waits for: a fresh instance, as in the worker that derives at sign-in.
  ['Argon2id, first on a fresh instance', 'ms', micros('Argon2id_ours') / 1e3, [],
    node.argon2idFirstMillis, chromium.argon2idFirstMillis, node.hashWasmArgon2idFirstMillis,
    chromium.hashWasmArgon2idFirstMillis],
  ['BLAKE2b 1 MiB', 'ms', micros('Blake2b_ours/1048576') / 1e3, [['libsodium', micros('Blake2b_libsodium/1048576') / 1e3]]],
  ['SHA-256 1 MiB', 'ms', micros('Sha256_ours/1048576') / 1e3, [['libsodium', micros('Sha256_libsodium/1048576') / 1e3]]],
]
const fmt = (v, unit) => (v === undefined ? '' : `${unit === '/s' ? v.toFixed(0) : v < 10 ? v.toFixed(2) : v.toFixed(1)} ${unit}`)
// ratio: how many times slower `v` is than `base` (rates are inverted)
const slower = (v, base, unit) => (unit === '/s' ? base / v : v / base)
const x = (r) => `${r.toFixed(2)}x`
console.log(`median of ${node.runs} runs; ratios are times slower than the reference (below 1: faster)`)
console.log(['operation', 'native ours', 'native peers (ours/peer)', `wasm ${node.engine} (/native)`,
  `wasm ${chromium.engine} (/native)`, 'hash-wasm Node, Chromium (/ours)'].join(' | '))
for (const [label, unit, ours, peers, n, c, hn, hc] of rows) {
  const peerText = peers.map(([who, v]) => `${who} ${fmt(v, unit)} (${x(slower(ours, v, unit))})`).join(', ')
  console.log([label, fmt(ours, unit), peerText,
    n === undefined ? '' : `${fmt(n, unit)} (${x(slower(n, ours, unit))})`,
    c === undefined ? '' : `${fmt(c, unit)} (${x(slower(c, ours, unit))})`,
    hn === undefined ? '' : `${fmt(hn, unit)} (${x(hn / n)}), ${fmt(hc, unit)} (${x(hc / c)})`].join(' | '))
}
const get = (label) => rows.find((r) => r[0] === label)
const goal = (text, ok) => console.log(`${ok ? 'met    ' : 'NOT MET'}  ${text}`)
const [, , md, , mdn, mdc] = get('Megolm decrypt')
goal(`wasm Megolm decrypt <= 2x native ours: Node ${x(mdn / md)}, Chromium ${x(mdc / md)}`, mdn <= 2 * md && mdc <= 2 * md)
const [, , , , on, oc] = get('Olm round trips')
goal(`wasm Olm round trips >= 3,000/s: Node ${on.toFixed(0)}/s, Chromium ${oc.toFixed(0)}/s`, on >= 3000 && oc >= 3000)
const [, , an, [[, sodium]], anode, achr, hn, hc] = get('Argon2id 64 MiB t=3 p=1')
goal(`native Argon2id <= 1.2x libsodium: ${x(an / sodium)}`, an <= 1.2 * sodium)
goal(`wasm Argon2id >= 2x faster than hash-wasm: Node ${x(hn / anode)}, Chromium ${x(hc / achr)}`, hn >= 2 * anode && hc >= 2 * achr)
const [, , , , fnode, fchr, fhn, fhc] = get('Argon2id, first on a fresh instance')
goal(`the same, first derivation on a fresh instance: Node ${x(fhn / fnode)}, Chromium ${x(fhc / fchr)}`,
  fhn >= 2 * fnode && fhc >= 2 * fchr)
for (const label of ['BLAKE2b 1 MiB', 'SHA-256 1 MiB']) {
  const [, , o, [[, s]]] = get(label)
  goal(`${label} <= 1.2x libsodium: ${x(o / s)}`, o <= 1.2 * s)
}
if (!node.argon2idOutputsEqual || !chromium.argon2idOutputsEqual) {
  console.log('Argon2id outputs of ours and hash-wasm DIFFER')
  process.exitCode = 1
}
JS

// Writes url_cases.json, url_idna.json and url_mutations.json: inputs with the answers of
// Node's URL (a WHATWG URL Standard implementation), for url_test.cpp.
// Run: node src/core/testdata/gen_url_cases.mjs
import { readFileSync, writeFileSync } from 'node:fs'
import { dirname, join } from 'node:path'
import { fileURLToPath } from 'node:url'

const here = dirname(fileURLToPath(import.meta.url))

// Rows where our parser answers otherwise than this Node, with the reason.
// `want` replaces Node's answer for that input.
const driveReason =
  'Node 20 (ada 2.9.2) keeps a first segment such as "a:99" on "..", as if it were a Windows drive ' +
  'letter; the standard keeps only a two-code-point drive letter ("a:").'
const dotReason =
  'Node 20 (ada 2.9.2) leaves "/.b/.." unresolved after an earlier segment; the standard removes ' +
  '".b" on the following "..".'
const deviations = new Map([
  ...['a:99', 'a:443'].flatMap((h) =>
    ['file:///', 'file:/', 'file:'].map((p) => [
      `${p}${h}/%2e%2E/z`,
      { reason: driveReason, want: { href: 'file:///z', pathname: '/z' } },
    ]),
  ),
  ...[
    ['http://u:p@1.2.3.4:8080/a/b/.b/../c?x=y#z', 'http://u:p@1.2.3.4:8080/a/b/c?x=y#z'],
    ['http://:p@1.2.3.4:8080/a/b/.b/../c?x=y#z', 'http://:p@1.2.3.4:8080/a/b/c?x=y#z'],
    ['http://u:p@1.@1.2.3.4:8080/a/b/.b/../c?x=y#z', 'http://u:p%401.@1.2.3.4:8080/a/b/c?x=y#z'],
  ].map(([input, href]) => [input, { reason: dotReason, want: { href, pathname: '/a/b/c' } }]),
])

// Hosts of many scripts, where Node's own IDNA tables fall short of UTS #46:
// it skips the Bidi rule and misses the leading-mark rule for marks new in
// Unicode 15. The rows Node accepts and the standard refuses are listed,
// each with its rule, in url_idna_deviations.json.
const idnaReasons = {
  bidi: 'Node 20 (ada 2.9.2) skips UTS #46 CheckBidi; the label breaks the Bidi rule (RFC 5893), so ToASCII fails.',
  mark: 'Node 20 (ada 2.9.2) does not know this Unicode 15 mark; a label may not begin with a combining mark (UTS #46 validity criteria), so ToASCII fails.',
}
for (const { input, rule } of JSON.parse(readFileSync(join(here, 'url_idna_deviations.json'), 'utf8'))) {
  deviations.set(input, {
    reason: idnaReasons[rule],
    want: { href: null, protocol: undefined, username: undefined, password: undefined, hostname: undefined, port: undefined, pathname: undefined, search: undefined, hash: undefined },
  })
}

// ARABIC LETTER DAL WITH INVERTED V then KAWI VOWEL SIGN U (Unicode 15, a
// non-spacing mark): a valid right-to-left label that Node refuses.
deviations.set('http://\u06ee\u{11f38}.example/', {
  reason: 'Node 20 (ada 2.9.2) refuses U+11F38 KAWI VOWEL SIGN U, valid in UTS #46; after an Arabic letter it keeps the Bidi rule.',
  want: { href: 'http://xn--bmb2264l.example/', protocol: 'http:', username: '', password: '', hostname: 'xn--bmb2264l.example', port: '', pathname: '/', search: '', hash: '' },
})

function answer(input) {
  let u
  try {
    u = new URL(input)
  } catch {
    return { input, href: null }
  }
  return {
    input,
    href: u.href,
    protocol: u.protocol,
    username: u.username,
    password: u.password,
    hostname: u.hostname,
    port: u.port,
    pathname: u.pathname,
    search: u.search,
    hash: u.hash,
  }
}

function row(input) {
  const d = deviations.get(input)
  if (!d) return answer(input)
  const node = answer(input)
  return { ...node, ...d.want, input, deviation: d.reason, node: node.href }
}

const hand = [
  // schemes and slashes
  '', ' ', 'a', 'a:', 'A:B', '1a:b', 'a1+-.:x', 'a b:c', 'http:', 'http:/', 'http://', 'https:example.org',
  'http:\\\\a\\b', 'http:/\\/\\a', 'HTTP://EXAMPLE.COM', 'hTtPs://eXaMpLe.org:443/', 'ws://a:80/', 'wss://a:443',
  'ftp://a:21/x', 'ftp://a:22', 'http://a:0/', 'http://a:00080/', 'http://a:65535', 'http://a:65536', 'http://a:1x',
  'http://a:/', 'http://a: 1/', 'http://:80', 'http://@a', 'http://@', 'http://a@', 'http://a@b@c', 'http://a:b@c:d@e',
  'http://u:p@h/', 'http://u:@h/', 'http://:p@h/', 'http://:@h/', 'http://%41:%42@h', 'http://ü:ñ@h', 'http://a b@h',
  'http://a/b@c', 'http://a?b@c', 'http://a#b@c', 'http://[::1]@h', 'http://a;b=c@h', 'http://x@y:z@h',
  // tabs, newlines, controls, spaces
  '\thttp://a/\n', ' \u0000http://a/ \u001f', 'ht\ntp://a\r/b\tc', 'http://a/ b', 'http://a/\u0001', 'http://a/%',
  'http://a/%zz', 'http://a/%2', 'http://a/\u007f', 'http://a/\u0080', 'http://a/\u00a0', 'http://a/\uffff', 'http://a/😀',
  'http://a/"<>`{}|\\^\'', 'http://a/?"<>`{}|\\^\'', 'foo://a/?"<>`{}|\\^\'', 'http://a/#"<>`{}|\\^\' x',
  'http://a/b c?d e#f g', 'foo:b c', 'foo:  ', 'foo:a ?b', 'foo:a #b', 'data:text/plain,a b  ', 'javascript:alert(1)',
  'mailto:a@b.c?subject=x y', 'mailto:', 'mailto:%00', 'sc:\\../', 'sc::a@example.net', 'sc:/a\\b',
  // paths and dots
  'http://a/./b/../c', 'http://a/b/..', 'http://a/b/.', 'http://a/..', 'http://a/../../x', 'http://a/%2e/%2E%2e/x',
  'http://a/.%2e/', 'http://a/%2e./', 'http://a/...', 'http://a/b/./', 'http://a//b//', 'http://a\\b\\..\\c',
  'foo://a/./b/../c', 'foo:/./b', 'foo:/.//b', 'foo:/..//b', 'foo:////b', 'foo:/', 'foo://', 'foo:///', 'foo://a',
  'foo://a/', 'foo:/a/../..//x', 'web+x:/.//not-a-host/', 'foo://a\\b', 'foo://a/b\\c', 'foo:a/../b',
  // file
  'file:', 'file:/', 'file://', 'file:///', 'file:x', 'file:/x', 'file://x', 'file:///x', 'file:////x', 'file://localhost/x',
  'file://LOCALHOST/x', 'file://localhost', 'file://a.b/c', 'file://a:1/', 'file://u@a/', 'file:c:/x', 'file:C|/x',
  'file:///C|/x', 'file://C|/x', 'file://c:', 'file://c:/..', 'file:///c:/../..', 'file:///c:/..', 'file:/c|/..',
  'file:///c|', 'file:///ab:/x', 'file://host/C|/x', 'file:\\\\host\\share', 'file:\\c:\\x', 'file:?q', 'file:#f',
  'file://[::1]/x', 'file://1.2.3.4/', 'file://%41/', 'file://a%2f/', 'file:///C:/a/../../..', 'file:..', 'file:/.',
  'file://ex%41mple/', 'file:///%2e%2e', 'FILE:///X',
  // hosts: domains and IDNA
  'http://EXAMPLE.com', 'http://ex%41mple.com', 'http://ex%2Emple.com', 'http://ex%2fmple.com', 'http://ex%00.com',
  'http://a..b', 'http://.a', 'http://a.', 'http://..', 'http://.', 'http://a_b.c', 'http://a*b', 'http://a%b',
  'http://a%25b', 'http://a<b', 'http://a^b', 'http://a|b', 'http://a b', 'http://a\u007fb', 'http://a\u0001b',
  'http://faß.de', 'http://FAß.DE', 'http://bücher.example', 'http://BÜCHER.example', 'http://xn--bcher-kva.example',
  'http://XN--BCHER-KVA.example', 'http://xn--', 'http://xn--a', 'http://xn--zca.xn--zca', 'http://xn--ls8h',
  'http://☕.example', 'http://ｅｘａｍｐｌｅ.ｃｏｍ', 'http://example。com', 'http://a\u200db', 'http://a\u200cb',
  'http://\u0627\u0644', 'http://a.\u05d0', 'http://\u05d0a', 'http://-a-', 'http://a--b', 'http://ab--c',
  'http://\u00ad', 'http://a\u00adb', 'http://\ufffd', 'http://%ef%bf%bd', 'http://%c3%a9', 'http://%c3', 'http://é.com',
  'http://①②', 'http://Ⅻ', 'http://ﬀ', 'http://İ', 'http://a.b.c.d.e.f.g', `http://${'a'.repeat(64)}.com`,
  `http://${'a.'.repeat(130)}com`, 'http://😀.com', 'http://\u0301a', 'foo://EXAMPLE.com', 'foo://ex%41mple',
  'foo://faß', 'foo://a b', 'foo://a<b', 'foo://a%zz', 'foo://\u0001', 'foo://a^b', 'foo://[::1]', 'foo://[x]',
  'foo://1.2.3.4', 'foo://0x7f.1',
  // IPv4
  'http://1.2.3.4', 'http://1.2.3.4.', 'http://1.2.3.4..', 'http://1.2.3.4.5', 'http://1.2.3', 'http://1.2', 'http://1',
  'http://0', 'http://0x', 'http://0X', 'http://0x7f.1', 'http://0177.0.0.1', 'http://0x7f000001', 'http://2130706433',
  'http://4294967295', 'http://4294967296', 'http://0xffffffff', 'http://0x100000000', 'http://256.0.0.1',
  'http://1.256', 'http://1.65536', 'http://1.2.65536', 'http://1.2.256', 'http://1.2.3.256', 'http://08',
  'http://09.1', 'http://0x9g', 'http://1.2.3.09', 'http://a.1', 'http://1.a', 'http://a.0x1', 'http://a.09',
  'http://1.2.3.4x', 'http://00000000000000000001', 'http://0x00000000000000000001', 'http://999999999999999999999',
  'http://１.２.３.４', 'http://1%2e2%2e3%2e4', 'http://1.2.3.4%2e', 'http://.1.2.3.4', 'http://1..2.3',
  'http://1.2.3.4:80', 'http://0..0x300/',
  // IPv6
  'http://[::]', 'http://[::1]', 'http://[0:0:0:0:0:0:0:1]', 'http://[1:2:3:4:5:6:7:8]', 'http://[1:2:3:4:5:6:7:8:9]',
  'http://[1::]', 'http://[1::2::3]', 'http://[:1]', 'http://[1:]', 'http://[::ffff:1.2.3.4]', 'http://[::1.2.3.4]',
  'http://[1:2:3:4:5:6:1.2.3.4]', 'http://[1:2:3:4:5:6:7:1.2.3.4]', 'http://[::1.2.3]', 'http://[::1.2.3.4.5]',
  'http://[::01.2.3.4]', 'http://[::1.2.3.256]', 'http://[::1.2.3.4x]', 'http://[ffff::.0.0.1]', 'http://[0:0:1:0:0:1:0:0]',
  'http://[1:0:0:2:0:0:0:3]', 'http://[ABCD::EF]', 'http://[00001::]', 'http://[0001::]', 'http://[::1', 'http://::1]',
  'http://[::1]:8080/', 'http://[::1]:443', 'https://[::1]:443', 'http://[::1]x', 'http://[%3A%3A1]', 'http://[::1%5D',
  'http://[1:2:3:4:5:6:7::]', 'http://[::2:3:4:5:6:7:8]', 'http://[1::8]', 'http://[1:0::0:8]', 'http://a[b]',
  'http://[::1]]', 'http://[[::1]]', 'http://[]', 'http://[::1.]', 'http://[::ffff:0.0.0.0]', 'http://[fe80::1%25en0]',
  // query and fragment
  'http://a?', 'http://a#', 'http://a?#', 'http://a/?b?c', 'http://a/#b#c', 'http://a/?\'', 'foo://a/?\'',
  'http://a/?%zz', 'http://a/?é', 'http://a/#é', 'http://a/#\u0000', 'foo:#x', 'foo:?x', 'foo:?', 'foo:#',
  // the product's links
  'quvo://add?u=abc', 'quvo:add?u=abc', 'QUVO://X/y', 'quvo://', 'quvo:', 'quvo:///x', 'quvo://u:p@h/',
  'https://quvo.example/u/abc', 'https://QUVO.EXAMPLE/', 'https://quvo.example:443/', 'https://quvo.example:8443/',
  'https://quvo.example', 'https://www.quvo.example/g/x?y#z', 'https://user@quvo.example/', 'https://:pw@quvo.example/',
  'https://quvo.example\\u\\x', 'https://quvo.example.', 'https://quvo%2eexample/',
]

// Pieces that combine into many further inputs.
const schemes = ['http:', 'https:', 'file:', 'foo:', 'quvo:', 'mailto:']
const afterScheme = ['//', '/', '', '\\\\', '///', '//u:p@', '//@']
const hosts = ['', 'a', 'A.b', '1.2.3.4', '0x10', '[::1]', 'é', 'c:', 'a:99', 'a:443', '%41', 'a b']
const tails = ['', '/', '/x/../y', '/./.', '?q=1', '#f', '/p?q#f', '\\a\\..\\b', '/%2e%2E/z', '/c|/d']

const cases = new Set(hand)
for (const s of schemes) for (const a of afterScheme) for (const h of hosts) for (const t of tails) cases.add(s + a + h + t)

// Random mutations of valid URLs (seeded, so the file is reproducible).
let seed = 0x5eed1234
function rand(n) {
  seed ^= seed << 13
  seed >>>= 0
  seed ^= seed >>> 17
  seed ^= seed << 5
  seed >>>= 0
  return seed % n
}
const seeds = [
  'https://quvo.example/u/abc?fp=12#x', 'http://u:p@1.2.3.4:8080/a/b/../c?x=y#z', 'quvo://add?u=abc&fp=def',
  'file:///C:/dir/file.txt', 'foo://host/path?q', 'mailto:someone@example.org?subject=hi', 'http://[1:2::3]/x',
  'https://bücher.example/ü?ü#ü', 'ws://a.b:81/', 'data:text/plain,hello',
]
const alphabet = [
  '/', '\\', ':', '@', '?', '#', '.', '%', '%2e', '%41', '[', ']', ' ', '\t', '\n', '\u0000', '\u001f', '\u007f',
  'a', 'Z', '0', '9', 'x', '-', '_', '~', '|', '^', '`', '{', '}', '"', '\'', '<', '>', '&', '=', '+', ';', ',',
  'é', 'ß', 'İ', '😀', '\u200d', '\u00a0', '\u05d0', 'ｆ', '０', '..', '//', '::', 'xn--', '0x', '127', '256',
]
const mutations = new Set()
while (mutations.size < 3000) {
  let s = seeds[rand(seeds.length)]
  const edits = 1 + rand(3)
  for (let e = 0; e < edits; e++) {
    const chars = [...s]
    const i = rand(chars.length + 1)
    switch (rand(4)) {
      case 0: chars.splice(i, 0, alphabet[rand(alphabet.length)]); break
      case 1: chars.splice(i, 1); break
      case 2: chars.splice(i, 1, alphabet[rand(alphabet.length)]); break
      default: chars.splice(i, 0, ...chars.slice(i, i + 1 + rand(4))); break
    }
    s = chars.join('')
  }
  mutations.add(s)
}

const ranges = [
  [0xa0, 0x24f], [0x370, 0x3ff], [0x400, 0x4ff], [0x591, 0x5f4], [0x600, 0x6ff], [0x900, 0x97f],
  [0xe00, 0xe7f], [0x1100, 0x11ff], [0x1e00, 0x1fff], [0x2000, 0x206f], [0x2100, 0x24ff],
  [0x3000, 0x30ff], [0x4e00, 0x4e80], [0xac00, 0xac80], [0xfe00, 0xfe6f], [0xff00, 0xffef],
  [0x1f300, 0x1faff], [0x1d400, 0x1d7ff], [0x10000, 0x1007f], [0x1e900, 0x1e95f], [0x11f00, 0x11f5f],
  [0x1e4d0, 0x1e4ff], [0x1e030, 0x1e08f], [0x10ec0, 0x10eff],
]
seed = 0x1d4a5eed
const idna = new Set()
while (idna.size < 3000) {
  let label = ''
  for (let i = 1 + rand(4); i > 0; i--) {
    const [a, b] = ranges[rand(ranges.length)]
    label += String.fromCodePoint(a + rand(b - a + 1))
  }
  idna.add(`http://${rand(2) ? 'a' : ''}${label}.example/`)
}

function write(name, inputs, note) {
  const rows = [...inputs].map(row)
  for (const r of rows) used.add(r.input)
  const text = JSON.stringify({ note, node: process.versions.node, rows }, null, 0).replace(/\},\{/g, '},\n{')
  writeFileSync(join(here, name), text + '\n')
  console.log(name, rows.length, 'rows,', rows.filter((r) => r.href !== null).length, 'parse')
}

const used = new Set()
write('url_cases.json', cases, 'Hand-picked and combined inputs with the answers of Node URL; made by gen_url_cases.mjs.')
write('url_idna.json', idna, 'Seeded random hosts of many scripts with the answers of Node URL; made by gen_url_cases.mjs.')
write('url_mutations.json', mutations, 'Seeded random mutations of valid URLs with the answers of Node URL; made by gen_url_cases.mjs.')
for (const input of deviations.keys()) if (!used.has(input)) throw new Error(`unused deviation ${input}`)

// Prints how fast files move: metadata stripping of 10 MB photos and videos, a 100 MB file through
// encrypt, upload to the stand-in, download and decrypt, and the waveform of a 10-minute voice
// note. Run: npm run bench:attachments -w devserver
import { readFileSync } from 'node:fs'
import { performance } from 'node:perf_hooks'

import { decryptBlob, encryptBlob } from '../../web/src/messaging/attachmentCipher'
import { stripJpegMetadata, stripPngMetadata, stripVideoLocation } from '../../web/src/messaging/media/metadata'
import { MAX_ATTACHMENT_BYTES, uploadHeaders } from '../../web/src/messaging/media/transfer'
import { computeWaveform } from '../../web/src/messaging/media/voice'
import { ApiClient } from '../../web/src/net/apiClient'
import type { TokenGrant } from '../../web/src/net/apiTypes'
import { control } from '../src/contract/harness.ts'
import { createServer } from '../src/server.ts'

const MB = 1024 * 1024
const fixture = (name: string) => new Uint8Array(readFileSync(new URL('../../web/src/messaging/media/fixtures/' + name, import.meta.url)))

function best(label: string, goal: string, rounds: number, f: () => unknown): void {
  let min = Infinity
  for (let i = 0; i < rounds; i++) {
    const t0 = performance.now()
    f()
    min = Math.min(min, performance.now() - t0)
  }
  console.log(`${label.padEnd(44)} ${min.toFixed(1).padStart(8)} ms   (goal ${goal})`)
}

function bigJpeg(size: number): Uint8Array {
  const head = fixture('gps-II.jpg')
  const sos = head.findIndex((b, i) => b === 0xff && head[i + 1] === 0xda)
  const out = new Uint8Array(size)
  out.set(head.subarray(0, sos))
  out.set([0xff, 0xda, 0x00, 0x02], sos)
  for (let i = sos + 4; i < size - 2; i++) out[i] = i & 0x7f
  out.set([0xff, 0xd9], size - 2)
  return out
}

function bigPng(size: number): Uint8Array {
  const head = fixture('text.png')
  const chunk = 64 * 1024
  const out = new Uint8Array(size + chunk)
  out.set(head.subarray(0, head.length - 12))
  let at = head.length - 12
  const view = new DataView(out.buffer)
  while (at + 12 + chunk < size) {
    view.setUint32(at, chunk)
    out.set([0x49, 0x44, 0x41, 0x54], at + 4)
    at += 12 + chunk
  }
  out.set(head.subarray(head.length - 12), at)
  return out.subarray(0, at + 12)
}

function bigMp4(size: number): Uint8Array {
  const head = fixture('location.mp4')
  const out = new Uint8Array(size)
  out.set(head)
  const view = new DataView(out.buffer)
  view.setUint32(head.length, size - head.length)
  out.set([0x6d, 0x64, 0x61, 0x74], head.length + 4)
  return out
}

console.log('stripping')
const jpeg = bigJpeg(10 * MB)
const png = bigPng(10 * MB)
const mp4 = bigMp4(10 * MB)
best('JPEG, 10 MB', '< 30 ms', 10, () => stripJpegMetadata(jpeg))
best('PNG, 10 MB in 64 KiB chunks', '< 30 ms', 10, () => stripPngMetadata(png))
best('MP4, 10 MB', '< 30 ms', 10, () => stripVideoLocation(mp4))

console.log('voice')
const samples = new Float32Array(600 * 48_000).map((_, i) => Math.sin(i / 30) * ((i % 48_000) / 48_000))
best('waveform of 600 s at 48 kHz', '< 100 ms', 5, () => computeWaveform(samples))

console.log('the largest file (100 MiB less its tag) through the stand-in')
const server = await createServer({ testMode: true, config: { powBits: 8 } })
try {
  const seeded = await control<{ devices: TokenGrant[] }>(server, 'POST', '/__test/accounts', { email: 'bench@quvo.test', devices: 1 })
  const api = new ApiClient({ base: server.url })
  api.setTokens(api.fromResponse(seeded.devices[0]!))
  const data = new Uint8Array(MAX_ATTACHMENT_BYTES)
  for (let i = 0; i < data.length; i += 65_536) crypto.getRandomValues(data.subarray(i, i + 65_536))
  const rate = (label: string, ms: number) =>
    console.log(`${label.padEnd(44)} ${ms.toFixed(0).padStart(8)} ms   ${((data.length / MB / ms) * 1000).toFixed(0).padStart(5)} MB/s`)

  let t = performance.now()
  const blob = await encryptBlob(data)
  const tEncrypt = performance.now() - t
  rate('encrypt', tEncrypt)

  t = performance.now()
  const ticket = (await api.createUpload(blob.ciphertext.length)) as { file_id: string; upload_url: string; headers?: unknown }
  const put = await fetch(ticket.upload_url, { method: 'PUT', headers: uploadHeaders(ticket.headers), body: blob.ciphertext as Uint8Array<ArrayBuffer> })
  if (!put.ok) throw new Error('upload failed: ' + put.status)
  const tUpload = performance.now() - t
  rate('upload', tUpload)

  t = performance.now()
  const { download_url } = (await api.downloadUrl(ticket.file_id)) as { download_url: string }
  const cipher = new Uint8Array(await (await fetch(download_url)).arrayBuffer())
  const tDownload = performance.now() - t
  rate('download', tDownload)

  t = performance.now()
  const plain = await decryptBlob(cipher, blob)
  const tDecrypt = performance.now() - t
  rate('check and decrypt', tDecrypt)
  if (plain.length !== data.length) throw new Error('round trip lost bytes')
  console.log(`${'total'.padEnd(44)} ${(tEncrypt + tUpload + tDownload + tDecrypt).toFixed(0).padStart(8)} ms   (goal < 10,000 ms)`)
  api.stop()
} finally {
  await server.close()
}

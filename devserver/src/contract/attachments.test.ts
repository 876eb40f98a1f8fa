import { readFileSync } from 'node:fs'

import exifr from 'exifr'
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'

import type { AttachmentRef } from '../../../web/src/messaging/attachmentRef'
import type { ImageCodec } from '../../../web/src/messaging/media/processing'
import { AttachmentSender } from '../../../web/src/messaging/media/sending'
import { AttachmentsDisabledError } from '../../../web/src/messaging/media/transfer'
import { ProfileManager } from '../../../web/src/security/profileManager'
import type { RunningServer } from '../server.ts'
import { control, startServer } from './harness.ts'
import { account, startClient, type RealClient } from './messagingClient.ts'

// Files between real clients: encrypted in the page, stored by the stand-in's blob store, carried
// by reference in encrypted messages.

let server: RunningServer
const clients: RealClient[] = []

beforeEach(async () => {
  server = await startServer()
})

afterEach(async () => {
  for (const c of clients.splice(0)) c.stop()
  await server.close()
})

const fixture = (name: string) =>
  new Uint8Array(readFileSync(new URL('../../../web/src/messaging/media/fixtures/' + name, import.meta.url)))
const file = (bytes: Uint8Array, name: string, type: string) => new File([bytes as Uint8Array<ArrayBuffer>], name, { type })
// Node has no picture decoder: thumbnails are left out, as a browser does when decoding fails
const noDecoder: ImageCodec = { decode: async () => null, encodeJpeg: async () => null }

function senderFor(c: RealClient): AttachmentSender {
  return new AttachmentSender({
    api: c.api,
    engine: () => ({ sendMessage: (conv, type, body) => c.engine.sendMessage(conv, type, body) }),
    assertNoWhisper: () => {},
    codec: noDecoder,
    videoInfo: async () => ({}),
  })
}

async function trio() {
  const a = await account(server, 'alice@quvo.test', 2)
  const b = await account(server, 'bob@quvo.test', 1)
  const [alice, alice2, bob] = await Promise.all([
    startClient(server, a.grants[0]!),
    startClient(server, a.grants[1]!),
    startClient(server, b.grants[0]!),
  ])
  clients.push(alice, alice2, bob)
  return { a: a.userId, b: b.userId, alice, alice2, bob }
}

const until = <T>(check: () => Promise<T> | T) => vi.waitFor(check, { timeout: 5_000, interval: 20 })

/** The newest message of a type, once it has arrived. */
async function arrived(c: RealClient, type: string) {
  return until(() => {
    const m = c.newMessages().filter((x) => x.type === type).at(-1)
    expect(m).toBeDefined()
    return m!
  })
}

describe('attachments between real clients', () => {
  it('carries a file and an album to the peer and my other device, stripped of location', async () => {
    const { b, alice, alice2, bob } = await trio()
    const send = senderFor(alice)
    const pdf = new TextEncoder().encode('%PDF-1.4 not really')
    await send.sendFile('u:' + b, file(pdf, 'notes.pdf', 'application/pdf'))
    await send.sendMedia('u:' + b, [file(fixture('gps-II.jpg'), 'a.jpg', 'image/jpeg'), file(fixture('text.png'), 'b.png', 'image/png')], true, false)

    for (const reader of [bob, alice2]) {
      const open = senderFor(reader)
      const single = await arrived(reader, 'attachment')
      expect(single.body).toMatchObject({ kind: 'file', name: 'notes.pdf', mime: 'application/pdf', size: pdf.length })
      expect((await open.attachment(single.body as unknown as AttachmentRef)).data).toEqual(pdf)

      const album = await arrived(reader, 'album')
      const items = album.body.items as AttachmentRef[]
      expect(items.map((i) => [i.kind, i.name, i.mime])).toEqual([
        ['image', 'a.jpg', 'image/jpeg'],
        ['image', 'b.png', 'image/png'],
      ])
      for (const item of items) {
        const { data } = await open.attachment(item)
        expect(data.length).toBe(item.size)
        expect(await exifr.gps(data)).toBeUndefined()
      }
    }
  })

  it('fails with "integrity" when the stored file was changed', async () => {
    const { b, alice, bob } = await trio()
    const ref = await senderFor(alice).sendFile('u:' + b, file(new Uint8Array(5_000).fill(7), 'x.bin', ''))
    await control(server, 'POST', `/__test/blobs/${ref!.file_id}/corrupt`)
    const m = await arrived(bob, 'attachment')
    await expect(senderFor(bob).attachment(m.body as unknown as AttachmentRef)).rejects.toMatchObject({
      name: 'AttachmentError',
      code: 'integrity',
    })
  })

  it('refuses with AttachmentsDisabledError when the server has no file storage', async () => {
    const { b, alice } = await trio()
    expect(await alice.api.attachmentsEnabled()).toBe(true)
    await control(server, 'PUT', '/__test/config', { attachments: false })
    expect(await alice.api.attachmentsEnabled()).toBe(false)
    const send = senderFor(alice)
    await expect(send.sendFile('u:' + b, file(new Uint8Array(3), 'x', ''))).rejects.toBeInstanceOf(AttachmentsDisabledError)
    expect(send.state.attachmentsEnabled).toBe(false)
    expect(alice.newMessages()).toEqual([])
  })

  it('round-trips an avatar through the blob store', async () => {
    const { alice, bob } = await trio()
    const db = { getKV: async () => undefined, setKV: async () => {}, delKV: async () => {} }
    const mine = new ProfileManager({ userId: alice.userId, api: alice.api, db })
    const theirs = new ProfileManager({ userId: bob.userId, api: bob.api, db })
    const picture = fixture('text.png')
    const ref = await mine.uploadAvatar(picture)
    expect(await theirs.fetchAvatar(ref)).toEqual(picture)
    expect(await theirs.fetchAvatar({ ...ref, sha256: ref.key })).toBeNull()
  })
})

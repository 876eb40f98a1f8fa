import { describe, expect, it } from 'vitest'

import type { Envelope } from './envelope'
import { frankedEvidence, frankRecord, sealForSending, verifyFrank } from './franking'

const env: Envelope = { v: 1, id: 'E1', conv: 'u:b', type: 'text', sender: 'a', sender_device: 'd', body: { text: 'hi' }, ts: 1 }

describe('franking', () => {
  it('tags the exact text that is sent, and the receiver can check it', () => {
    const { text, frank } = sealForSending(env)
    const sent = JSON.parse(text) as Envelope
    expect(sent.fk).toMatch(/^[A-Za-z0-9+/]{43}=$/)
    expect(frank).toHaveLength(44)
    expect(verifyFrank(text, sent.fk, frank)).toBe(true)
    expect(verifyFrank(text.replace('hi', 'ho'), sent.fk, frank)).toBe(false)
  })

  it('uses a new key for every transmission', () => {
    const a = sealForSending(env)
    const b = sealForSending(env)
    expect(a.frank).not.toBe(b.frank)
    expect(JSON.parse(a.text).fk).not.toBe(JSON.parse(b.text).fk)
  })

  it.each([
    ['a control envelope', { ...env, type: 'edit', ctl: true as const }, false],
    ['a typing notice', { ...env, type: 'typing', ctl: true as const }, false],
    ['an ephemeral send', env, true],
  ])('never franks %s', (_name, e, ephemeral) => {
    const out = sealForSending(e, ephemeral)
    expect(out.frank).toBeUndefined()
    expect(JSON.parse(out.text)).not.toHaveProperty('fk')
  })

  it.each([
    ['43 characters', (f: string) => f.slice(1)],
    ['45 characters', (f: string) => f + 'A'],
    ['not a text', () => 5],
  ])('refuses a tag of %s', (_name, change) => {
    const { text, frank } = sealForSending(env)
    expect(verifyFrank(text, JSON.parse(text).fk, change(frank!))).toBe(false)
  })

  it.each([
    ['not Base64', '!!!'],
    ['31 bytes', Buffer.alloc(31).toString('base64')],
    ['missing', undefined],
  ])('refuses a key that is %s without throwing', (_name, fk) => {
    expect(verifyFrank('x', fk, 'A'.repeat(44))).toBe(false)
  })

  it('keeps evidence only for a delivery whose tag checks out', () => {
    const { text, frank } = sealForSending(env)
    const sent = JSON.parse(text) as Envelope
    const record = frankRecord({ frank, frank_sig: 'sig', ts: 99 }, text, sent)
    expect(record).toEqual({ p: text, c: frank, s: 'sig', ts: 99 })
    expect(frankRecord({ frank, ts: 99 }, text, sent)).toBeUndefined()
    expect(frankRecord({ frank, frank_sig: 'sig', ts: '99' }, text, sent)).toBeUndefined()
    expect(frankRecord({ frank: 'B'.repeat(44), frank_sig: 'sig', ts: 99 }, text, sent)).toBeUndefined()
    expect(frankedEvidence({ id: 'E1', sender_user: 'a', sender_device: 'd', frank: record })).toEqual({
      msg_id: 'E1', from_user: 'a', from_device: 'd', ts: 99, plaintext: text, frank, frank_sig: 'sig',
    })
    expect(frankedEvidence({ id: 'E1', sender_user: 'a', sender_device: 'd' })).toBeUndefined()
  })
})

import { describe, expect, it } from 'vitest'

import type { Envelope } from './envelope'
import { newConversation, ownMessageRecord, receivedMessageRecord, undecryptablePlaceholder } from './records'

describe('message records', () => {
  it('builds an own message as sending, with a valid timer and whisper only', () => {
    const m = ownMessageRecord({ conv: 'g:team', me: 'a', device: 'd', type: 'reply', body: { text: 'x', reply_to: { id: 'r1' } }, ttl: 1.5, whisper: ['b', 'b'], fwd: true, now: 5_000 })
    expect(m).toMatchObject({ conv_id: 'g:team', sender_user: 'a', sender_device: 'd', ts: 5_000, status: 'sending', reply_to: 'r1', fwd: true, whisper: ['b'] })
    expect(m.id).toHaveLength(26)
    expect(m).not.toHaveProperty('ttl')
    expect(() => ownMessageRecord({ conv: 'g:team', me: 'a', device: 'd', type: 'text', body: {}, whisper: ['a'] })).toThrow('bad_whisper')
  })

  const env: Envelope = { v: 1, id: 'E1', conv: 'u:me', type: 'text', sender: 'b', sender_device: 'db', body: { text: 'hi' }, ts: 10, ttl: 60, fwd: true }
  const frame = { conv: 'u:b', from_user: 'b', from_device: 'db', msg_id: 'E1', ts: 99 }

  it('stores a received message under the frame conversation and server time', () => {
    expect(receivedMessageRecord(frame, env, false)).toEqual({
      id: 'E1', conv_id: 'u:b', sender_user: 'b', sender_device: 'db', type: 'text', body: { text: 'hi' }, ts: 99, status: 'received', fwd: true, ttl: 60,
    })
    expect(receivedMessageRecord({ ...frame, ts: undefined }, { ...env, fwd: 'yes' as unknown as true }, true)).toMatchObject({ ts: 10, status: 'sent' })
    expect(receivedMessageRecord(frame, { ...env, fwd: 'yes' as unknown as true }, false)).not.toHaveProperty('fwd')
  })

  it('stands in for an unreadable message', () => {
    expect(undecryptablePlaceholder(frame)).toEqual({ id: 'E1', conv_id: 'u:b', sender_user: 'b', sender_device: 'db', type: 'text', body: {}, ts: 99, status: 'undecryptable' })
  })

  it('starts a conversation record from its id', () => {
    expect(newConversation('g:x', 7)).toEqual({ id: 'g:x', kind: 'group', title: '', last_ts: 7, unread: 0, pinned: false, muted: false, draft: '' })
    expect(newConversation('u:x', 7).kind).toBe('direct')
  })
})

import { createPinia, setActivePinia } from 'pinia'
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'

import type { ApiClient } from '../net/apiClient'
import { clientEvents } from '../net/clientEvents'
import { useListsStore } from './listsStore'
import { setPeopleClient, type PeopleClient } from './peopleClient'

let presenceAnswers: unknown[]
let privacyPuts: unknown[]
let presenceCalls = 0

beforeEach(() => {
  vi.useFakeTimers()
  setActivePinia(createPinia())
  presenceAnswers = []
  privacyPuts = []
  presenceCalls = 0
  const api = {
    presence: async () => {
      presenceCalls++
      const next = presenceAnswers.shift()
      if (next instanceof Error) throw next
      return next
    },
    privacy: async () => ({ last_seen: 'contacts', add_code: '12' }),
    setPrivacy: async (changes: unknown) => {
      privacyPuts.push(changes)
      return { last_seen: 'nobody', add_code: '0042' }
    },
  }
  setPeopleClient({ api: api as unknown as ApiClient, user: { id: 'me', username: '', display_name: 'Me' } } as PeopleClient)
})

afterEach(() => {
  useListsStore().clear()
  setPeopleClient(null)
  vi.useRealTimers()
})

describe('presence and privacy', () => {
  it('loads presence at start, every five minutes and on each connection; failures keep the last map', async () => {
    const lists = useListsStore()
    presenceAnswers.push({ presence: { a: 'recently', b: 'never', c: 3 }, hidden: false })
    await lists.init()
    expect(lists.presence).toEqual({ a: 'recently' })
    presenceAnswers.push(new Error('offline'))
    await vi.advanceTimersByTimeAsync(300_000)
    expect(lists.presence).toEqual({ a: 'recently' })
    presenceAnswers.push({ presence: { a: 'week' }, hidden: true })
    clientEvents.dispatchEvent(new Event('connected'))
    await vi.advanceTimersByTimeAsync(0)
    expect([lists.presence, lists.presenceHidden]).toEqual([{ a: 'week' }, true])
    expect(presenceAnswers).toEqual([])
  })

  it('stores the whole privacy answer, drops bad codes, and reloads presence after a last_seen change', async () => {
    const lists = useListsStore()
    expect(await lists.loadPrivacy()).toEqual({ last_seen: 'contacts', add_code: '' })
    presenceAnswers.push({ presence: {}, hidden: true })
    await lists.setPrivacy({ last_seen: 'nobody' })
    expect(privacyPuts).toEqual([{ last_seen: 'nobody' }])
    expect([lists.privacy, lists.presenceHidden]).toEqual([{ last_seen: 'nobody', add_code: '0042' }, true])
    expect(presenceCalls).toBe(1)
    await lists.setPrivacy({ add_code: '0042' })
    expect(presenceCalls).toBe(1)
  })
})

import { createPinia, setActivePinia } from 'pinia'
import { beforeEach, describe, expect, it } from 'vitest'

import { useAvatarsStore } from '../chat/avatarsStore'
import { useProfileStore } from '../chat/profileStore'
import { useContactsStore } from '../contacts/contactsStore'
import { useGroupLinksStore } from '../contacts/groupLinksStore'
import { useListsStore } from '../contacts/listsStore'
import { useTransferStore } from '../contacts/transferStore'
import { useVerifyStore } from '../contacts/verifyStore'
import { useChatStore } from '../messaging/chatStore'
import { useExtrasStore } from '../messaging/extrasStore'
import { useHiddenStore } from '../messaging/hiddenStore'
import { useV2miscStore } from '../messaging/v2miscStore'
import { beforeAccountReset, resetAccount } from './accountReset'
import { setBackupDeps, useBackupStore } from './backup/backupStore'
import { useStoriesStore } from './storiesStore'
import { useTimeStore } from './timeStore'

const MARK = 'alice-only-7f3a'

// state of this device rather than of an account
const DEVICE_FIELDS: Record<string, string[]> = { time: ['myTz', 'now'] }

/** Writes the first account's marker into every field of a store's state that can hold one. */
function poison(id: string, state: Record<string, unknown>): number {
  let n = 0
  for (const [key, value] of Object.entries(state)) {
    if (DEVICE_FIELDS[id]?.includes(key)) continue
    if (typeof value === 'string') state[key] = MARK
    else if (Array.isArray(value)) value.push(MARK)
    else if (value instanceof Set) value.add(MARK)
    else if (value instanceof Map) value.set(MARK, MARK)
    else if (value && typeof value === 'object') (value as Record<string, unknown>)[MARK] = MARK
    else if (value === null) state[key] = { id: MARK }
    else continue
    n++
  }
  return n
}

const perAccount = () => [
  useChatStore(),
  useContactsStore(),
  useListsStore(),
  useTimeStore(),
  useProfileStore(),
  useAvatarsStore(),
  useVerifyStore(),
  useTransferStore(),
  useStoriesStore(),
  useBackupStore(),
  useExtrasStore(),
  useHiddenStore(),
  useV2miscStore(),
  useGroupLinksStore(),
]

const dump = (v: unknown) =>
  JSON.stringify(v, (_, x) => (x instanceof Set ? [...x] : x instanceof Map ? [...x.entries()] : x))

beforeEach(() => {
  setBackupDeps({
    db: () => null,
    userId: () => null,
    onAccountChange: () => {},
  } as unknown as Parameters<typeof setBackupDeps>[0])
  setActivePinia(createPinia())
})

describe('per-account reset', () => {
  it('leaves no store holding the previous account’s data', async () => {
    const stores = perAccount()
    let poisoned = 0
    for (const s of stores) poisoned += poison(s.$id, s.$state as unknown as Record<string, unknown>)
    expect(poisoned).toBeGreaterThan(20)
    expect(dump(stores.map((s) => s.$state))).toContain(MARK)

    await resetAccount()
    const left = stores.filter((s) => dump(s.$state).includes(MARK)).map((s) => s.$id)
    expect(left).toEqual([])
  })

  it('ends what must end first and clears even when one step fails', async () => {
    const order: string[] = []
    const off = beforeAccountReset(() => {
      order.push('hang up')
      throw new Error('no call')
    })
    const profile = useProfileStore()
    profile.usernameNextChangeAt = 5
    const chat = useChatStore()
    const clear = chat.clear
    chat.clear = () => {
      order.push('chat')
      clear()
      throw new Error('broken')
    }
    await resetAccount()
    off()
    expect(order).toEqual(['hang up', 'chat'])
    expect(profile.usernameNextChangeAt).toBe(0)
    await resetAccount()
    expect(order).toEqual(['hang up', 'chat', 'chat'])
  })
})

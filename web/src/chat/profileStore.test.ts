import { createPinia, setActivePinia } from 'pinia'
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'

import type { UserSummary } from '../net/apiTypes'
import { setSessionClient, useAuthStore } from '../net/authStore'
import { fakeAuthClient } from '../net/testing/fakeAuthClient'
import { useAvatarsStore } from './avatarsStore'
import { type ProfileClient, setProfileClient, useProfileStore } from './profileStore'

function fakeApi() {
  return {
    me: vi.fn(async (): Promise<unknown> => ({ user: { id: 'u1', username: 'ann', display_name: 'Ann' } })),
    updateProfile: vi.fn(async (fields: { display_name: string } | { username: string }): Promise<unknown> => ({
      user: { id: 'u1', username: 'ann', display_name: 'Ann', ...fields },
      username_next_change_at: 1_800_000_000,
    })),
    contactLink: vi.fn(async (): Promise<unknown> => ({ token: 't1' })),
    resetContactLink: vi.fn(async (): Promise<unknown> => ({ token: 't2' })),
    security: vi.fn(async (): Promise<unknown> => ({ password: false, account_ttl_days: 180 })),
    setTwoStepPassword: vi.fn(async () => {}),
    removeTwoStepPassword: vi.fn(async () => {}),
    setAccountTtl: vi.fn(async () => {}),
  }
}

let api: ReturnType<typeof fakeApi>
let client: { api: ReturnType<typeof fakeApi>; user: UserSummary | null }

beforeEach(() => {
  setSessionClient(fakeAuthClient())
  setActivePinia(createPinia())
  api = fakeApi()
  client = { api, user: { id: 'u1', username: 'ann', display_name: 'Old' } }
  setProfileClient(client as unknown as ProfileClient)
})
afterEach(() => {
  setProfileClient(null)
  setSessionClient(null)
})

describe('profile store', () => {
  it('applies a /v1/me answer to the session user and the client record', async () => {
    const store = useProfileStore()
    api.me.mockResolvedValueOnce({ user: { id: 'u1', display_name: 'Ann', extra: 1 }, username_next_change_at: 'soon' })
    await store.loadMe()
    expect(useAuthStore().user).toMatchObject({ id: 'u1', username: '', display_name: 'Ann' })
    expect(client.user).toMatchObject({ id: 'u1', username: '', display_name: 'Ann' })
    expect(store.usernameNextChangeAt).toBe(0)
  })

  it('leaves another user’s client record alone', async () => {
    client.user = { id: 'u9', username: 'x', display_name: 'X' }
    await useProfileStore().loadMe()
    expect(client.user.display_name).toBe('X')
    expect(useAuthStore().user?.id).toBe('u1')
  })

  it.each([
    ['no user', {}],
    ['user not an object', { user: 'u1' }],
    ['user without id', { user: { display_name: 'A' } }],
    ['user with a numeric name', { user: { id: 'u1', display_name: 5 } }],
    ['not an object', null],
  ])('refuses an answer with %s and changes nothing', async (_n, answer) => {
    const store = useProfileStore()
    useAuthStore().user = { id: 'u1', username: 'ann', display_name: 'Keep' }
    store.usernameNextChangeAt = 42
    api.me.mockResolvedValueOnce(answer)
    await expect(store.loadMe()).rejects.toMatchObject({ code: 'bad_response' })
    expect(useAuthStore().user?.display_name).toBe('Keep')
    expect(client.user?.display_name).toBe('Old')
    expect(store.usernameNextChangeAt).toBe(42)
  })

  it('saves the name on the server and then in the encrypted profile, whose failure is not the caller’s', async () => {
    const avatars = useAvatarsStore()
    const setName = vi.spyOn(avatars, 'setName').mockRejectedValue(new Error('offline'))
    const store = useProfileStore()
    await store.saveName('Ann B')
    expect(api.updateProfile).toHaveBeenCalledWith({ display_name: 'Ann B' })
    expect(setName).toHaveBeenCalledWith('Ann B')
    expect(store.usernameNextChangeAt).toBe(1_800_000_000)
  })

  it('forgets the contact link after a user name change, so the next load asks again', async () => {
    const store = useProfileStore()
    expect(await store.loadLink()).toEqual({ token: 't1' })
    await store.saveUsername('ann2')
    expect(api.updateProfile).toHaveBeenCalledWith({ username: 'ann2' })
    expect(store.link).toBeNull()
    await store.loadLink()
    expect(api.contactLink).toHaveBeenCalledTimes(2)
    expect(await store.resetLink()).toEqual({ token: 't2' })
    expect(store.link).toEqual({ token: 't2' })
  })

  it('passes failures through unchanged', async () => {
    const err = Object.assign(new Error('taken'), { code: 'username_taken' })
    api.updateProfile.mockRejectedValueOnce(err)
    const store = useProfileStore()
    store.link = { token: 't1' }
    await expect(store.saveUsername('bob')).rejects.toBe(err)
    expect(store.link).toEqual({ token: 't1' })
  })

  it('sets and removes the password, leaving empty fields out, and reloads the summary', async () => {
    const store = useProfileStore()
    await store.setPassword('new', '', '')
    expect(api.setTwoStepPassword).toHaveBeenLastCalledWith({ new_password: 'new', hint: undefined, current_password: undefined })
    await store.setPassword('new', 'hint', 'cur')
    expect(api.setTwoStepPassword).toHaveBeenLastCalledWith({ new_password: 'new', hint: 'hint', current_password: 'cur' })
    await store.removePassword('cur')
    expect(api.removeTwoStepPassword).toHaveBeenCalledWith('cur')
    expect(api.security).toHaveBeenCalledTimes(3)
  })

  it('updates the lifetime in a loaded summary only', async () => {
    const store = useProfileStore()
    await store.setTtl(90)
    expect(store.security).toBeNull()
    await store.loadSecurity()
    await store.setTtl(365)
    expect(api.setAccountTtl).toHaveBeenLastCalledWith(365)
    expect(store.security?.account_ttl_days).toBe(365)
  })

  it('clears at sign-out', async () => {
    const store = useProfileStore()
    await store.saveName('X')
    await store.loadLink()
    await store.loadSecurity()
    useAuthStore().status = 'signed_out'
    await vi.waitFor(() => expect(store.link).toBeNull())
    expect(store.security).toBeNull()
    expect(store.usernameNextChangeAt).toBe(0)
  })
})

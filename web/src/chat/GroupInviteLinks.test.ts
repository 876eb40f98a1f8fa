import { flushPromises, mount } from '@vue/test-utils'
import { createPinia, setActivePinia } from 'pinia'
import { afterEach, beforeEach, describe, expect, it } from 'vitest'

import { i18n } from '../app/i18n'
import { useUiStore } from '../app/uiStore'
import { useGroupLinksStore } from '../contacts/groupLinksStore'
import { groupInviteUrl } from '../contacts/links'
import { ApiError } from '../net/apiError'
import type { InviteLink } from '../net/apiTypes'
import GroupInviteLinks from './GroupInviteLinks.vue'

const TOKEN_A = 'Ab3_xY-9Ab3_xY-9Ab3_xY-9Ab3_xY-9'
const TOKEN_B = 'Zz_-Zz_-Zz_-Zz_-Zz_-Zz_-Zz_-Zz_-'
const link = (id: string, token?: string): InviteLink => ({
  id,
  group_id: 'g1',
  expires_at: '2030-01-01T00:00:00Z',
  max_uses: null,
  uses: 0,
  require_approval: false,
  created_at: '2026-01-01T00:00:00Z',
  created_by: 'me',
  ...(token ? { token } : {}),
})

let calls: unknown[][]

beforeEach(() => {
  setActivePinia(createPinia())
  calls = []
  const store = useGroupLinksStore()
  store.load = (async (id: string) => {
    store.links[id] = [link('l1', TOKEN_A)]
    return store.links[id]!
  }) as typeof store.load
  store.create = (async (...args: unknown[]) => {
    calls.push(['create', ...args])
    return link('l9', TOKEN_B)
  }) as typeof store.create
  store.reset = (async (g: string, id: string) => {
    calls.push(['reset', g, id])
    store.links[g] = [link('l2', TOKEN_B)]
    return link('l2', TOKEN_B)
  }) as typeof store.reset
  store.revoke = (async (g: string, id: string) => {
    calls.push(['revoke', g, id])
    store.links[g] = []
  }) as typeof store.revoke
})

afterEach(() => {
  document.body.innerHTML = ''
})

async function show() {
  const w = mount(GroupInviteLinks, { props: { groupId: 'g1', groupName: 'Team' }, global: { plugins: [i18n] }, attachTo: document.body })
  await flushPromises()
  return w
}
const codeValue = () => document.querySelector<HTMLElement>('[data-view="InviteCode"] [data-qr]')?.dataset.value ?? null
const answer = async (yes: boolean) => {
  useUiStore().answer(yes)
  await flushPromises()
}

describe('GroupInviteLinks', () => {
  it('creates a link with the chosen options and opens its code', async () => {
    const w = await show()
    await w.find('[data-action="create-link"]').trigger('click')
    const form = document.querySelector<HTMLFormElement>('.modal form')!
    const expiry = form.querySelector<HTMLSelectElement>('select[name="expiry"]')!
    expect(expiry.value).toBe('604800')
    expiry.value = '3600'
    expiry.dispatchEvent(new Event('change'))
    const uses = form.querySelector<HTMLSelectElement>('select[name="uses"]')!
    uses.selectedIndex = 2
    uses.dispatchEvent(new Event('change'))
    const approval = form.querySelector<HTMLInputElement>('input[name="approval"]')!
    approval.checked = true
    approval.dispatchEvent(new Event('change'))
    form.dispatchEvent(new Event('submit'))
    await flushPromises()
    expect(calls).toEqual([['create', 'g1', { expires_in: 3600, max_uses: 10, require_approval: true }]])
    expect(codeValue()).toBe(groupInviteUrl(TOKEN_B))
  })

  it('resets after asking and shows the new code; revoking the shown link closes its code', async () => {
    const w = await show()
    await w.find('[data-action="show-qr"]').trigger('click')
    expect(codeValue()).toBe(groupInviteUrl(TOKEN_A))
    await w.find('[data-action="reset"]').trigger('click')
    expect(useUiStore().confirmText).toBe('Reset this link? The old link and QR code stop working.')
    await answer(true)
    expect(calls).toEqual([['reset', 'g1', 'l1']])
    expect(codeValue()).toBe(groupInviteUrl(TOKEN_B))
    await w.find('[data-action="revoke"]').trigger('click')
    await answer(true)
    expect(calls.at(-1)).toEqual(['revoke', 'g1', 'l2'])
    expect(codeValue()).toBeNull()
    expect(w.text()).toContain('No invite links yet.')
  })

  it('shows a failed load as the invite-link error text in place of the list', async () => {
    const store = useGroupLinksStore()
    store.load = (async () => {
      throw new ApiError(400, 'too_many_links', 'x')
    }) as typeof store.load
    const w = await show()
    expect(w.find('.error').text()).toBe('This group already has 20 active links. Revoke one first.')
    expect(w.find('.list').exists()).toBe(false)
  })
})

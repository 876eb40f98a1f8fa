import { flushPromises, mount } from '@vue/test-utils'
import { createPinia, setActivePinia, type Pinia } from 'pinia'
import { afterEach, beforeEach, describe, expect, it } from 'vitest'
import { createMemoryHistory, createRouter } from 'vue-router'

import { i18n } from '../app/i18n'
import { useUiStore } from '../app/uiStore'
import { useContactsStore } from '../contacts/contactsStore'
import { useGroupLinksStore } from '../contacts/groupLinksStore'
import { FOREVER_MUTE_MS, type Group, type Role } from '../contacts/groupRules'
import type { InviteLink } from '../net/apiTypes'
import GroupPanel from './GroupPanel.vue'
import { setPanelClient, type PanelClient } from './panelClient'

let pinia: Pinia
let calls: unknown[][]

const member = (id: string, role: Role, muted_until: string | null = null) => ({
  user: { id, username: id, display_name: id.toUpperCase() },
  role,
  muted_until,
})

function setup(me: string, group: Group, links: InviteLink[] = []) {
  const contacts = useContactsStore()
  contacts.groups = { [group.id]: group }
  const record = (name: string) => async (...args: unknown[]) => void calls.push([name, ...args])
  contacts.muteMember = record('mute') as typeof contacts.muteMember
  contacts.setRole = record('role') as typeof contacts.setRole
  contacts.removeMember = record('remove') as typeof contacts.removeMember
  contacts.leave = record('leave') as typeof contacts.leave
  contacts.loadJoinRequests = (async (...args: unknown[]) => {
    calls.push(['requests', ...args])
    return []
  }) as typeof contacts.loadJoinRequests
  const groupLinks = useGroupLinksStore()
  groupLinks.load = (async (id: string) => {
    groupLinks.links[id] = links
    return links
  }) as typeof groupLinks.load
  setPanelClient({ userId: me } as PanelClient)
}

beforeEach(() => {
  pinia = createPinia()
  setActivePinia(pinia)
  calls = []
})

afterEach(() => {
  setPanelClient(null)
  document.body.innerHTML = ''
})

async function show(groupId = 'g1') {
  const router = createRouter({ history: createMemoryHistory(), routes: [{ path: '/:p(.*)*', component: { template: '<div />' } }] })
  const w = mount(GroupPanel, { props: { groupId }, global: { plugins: [pinia, i18n, router] }, attachTo: document.body })
  await flushPromises()
  const controls = (id: string) => w.findAll(`[data-member="${id}"] [data-control]`).map((b) => b.attributes('data-control'))
  return { w, controls }
}

const team = (): Group => ({
  id: 'g1',
  name: 'Team',
  announcement: 'Line one\nLine two',
  members: [member('own', 'owner'), member('adm', 'admin'), member('mem', 'member', new Date(Date.now() + FOREVER_MUTE_MS).toISOString()), member('bob', 'member')],
})

describe('GroupPanel by role', () => {
  it('gives the owner every control but on owners, the settings, requests and links, and no leave while others remain', async () => {
    setup('own', team())
    const { w, controls } = await show()
    expect(controls('own')).toEqual([])
    expect(controls('adm')).toEqual(['mute', 'demote', 'transfer', 'remove'])
    expect(controls('mem')).toEqual(['unmute', 'promote', 'transfer', 'remove'])
    expect(w.find('[data-member="mem"]').text()).toContain('Member · Muted')
    expect(w.find('input[name="name"]').exists()).toBe(true)
    expect(w.find('[data-view="GroupInviteLinks"]').exists()).toBe(true)
    expect(w.find('[data-action="dissolve"]').exists()).toBe(true)
    expect(w.find<HTMLButtonElement>('[data-action="leave"]').element.disabled).toBe(true)
    expect(w.find('[data-must-transfer]').exists()).toBe(true)
    expect(calls).toContainEqual(['requests', 'g1'])
  })

  it('lets an admin mute and remove plain members only, never promote or transfer', async () => {
    setup('adm', team())
    const { w, controls } = await show()
    expect(controls('own')).toEqual([])
    expect(controls('bob')).toEqual(['mute', 'remove'])
    expect(controls('mem')).toEqual(['unmute', 'remove'])
    expect(w.find('[data-action="dissolve"]').exists()).toBe(false)
    expect(w.find<HTMLButtonElement>('[data-action="leave"]').element.disabled).toBe(false)
  })

  it('shows a plain member the announcement as text and no controls, settings or links', async () => {
    setup('bob', { ...team(), announcement: '<b>hi</b>\nthere' })
    const { w, controls } = await show()
    expect(['own', 'adm', 'mem'].flatMap(controls)).toEqual([])
    expect(w.find('.announcement').text()).toBe('<b>hi</b>\nthere')
    expect(w.find('.announcement b').exists()).toBe(false)
    expect(w.find('input[name="name"]').exists()).toBe(false)
    expect(w.find('[data-view="GroupInviteLinks"]').exists()).toBe(false)
    expect(calls.filter((c) => c[0] === 'requests')).toEqual([])
  })

  it.each([
    ['too long', 'x'.repeat(65), 'Group name must be 1–64 characters.'],
    ['invisible only', '\u200b\u200b', "Group name can't contain invisible or control characters."],
  ])('refuses a group name that is %s and disables save', async (_name, value, text) => {
    setup('own', team())
    const { w } = await show()
    await w.find('input[name="name"]').setValue(value)
    expect(w.find('.edit .error').text()).toBe(text)
    expect(w.find<HTMLButtonElement>('.edit button[type="submit"]').element.disabled).toBe(true)
    await w.find('input[name="name"]').setValue('Team')
    expect(w.find('.edit .error').exists()).toBe(false)
  })

  it('refuses a leave invoked while the owner must transfer, before asking or calling anything', async () => {
    setup('own', team())
    const { w } = await show()
    const leave = w.find<HTMLButtonElement>('[data-action="leave"]')
    leave.element.disabled = false
    await leave.trigger('click')
    await flushPromises()
    const ui = useUiStore()
    expect(ui.toastText).toBe('As the owner, transfer ownership or dissolve the group before leaving.')
    expect(ui.confirmText).toBe('')
    expect(calls.filter((c) => c[0] === 'leave')).toEqual([])
  })

  it('lets an owner alone in the group leave', async () => {
    setup('own', { id: 'g1', name: 'Solo', members: [member('own', 'owner')] })
    const { w } = await show()
    expect(w.find<HTMLButtonElement>('[data-action="leave"]').element.disabled).toBe(false)
    await w.find('[data-action="leave"]').trigger('click')
    useUiStore().answer(true)
    await flushPromises()
    expect(calls).toContainEqual(['leave', 'g1'])
  })

  it.each([
    ['forever', FOREVER_MUTE_MS],
    ['1w', 10_080 * 60_000],
  ])('mutes for %s until now plus the duration', async (key, ms) => {
    setup('own', team())
    const { w } = await show()
    await w.find('[data-member="bob"] [data-control="mute"]').trigger('click')
    const before = Date.now()
    document.querySelector<HTMLButtonElement>(`[data-duration="${key}"]`)!.click()
    await flushPromises()
    const [name, group, user, until] = calls.find((c) => c[0] === 'mute')!
    expect([name, group, user]).toEqual(['mute', 'g1', 'bob'])
    expect(Date.parse(until as string) - before).toBeGreaterThanOrEqual(ms - 5)
    expect(Date.parse(until as string) - before).toBeLessThanOrEqual(ms + 1_000)
  })

  it('shows no copy or code buttons for a link made elsewhere, and the hidden-token note', async () => {
    const link = (id: string, token?: string): InviteLink => ({
      id,
      group_id: 'g1',
      expires_at: '2030-01-01T00:00:00Z',
      max_uses: id === 'l1' ? 10 : null,
      uses: 2,
      require_approval: id === 'l1',
      created_at: '2026-01-01T00:00:00Z',
      created_by: 'own',
      ...(token ? { token } : {}),
    })
    setup('own', team(), [link('l1', 'Ab3_xY-9Ab3_xY-9Ab3_xY-9Ab3_xY-9'), link('l2')])
    const { w } = await show()
    const row = (id: string) => w.find(`[data-link="${id}"]`)
    expect(row('l1').findAll('[data-action]').map((b) => b.attributes('data-action'))).toEqual(['show-qr', 'copy', 'reset', 'revoke'])
    expect(row('l1').text()).toContain('Used 2 of 10 · Needs approval')
    expect(row('l2').findAll('[data-action]').map((b) => b.attributes('data-action'))).toEqual(['reset', 'revoke'])
    expect(row('l2').text()).toContain('Uses: 2')
    expect(w.find('[data-token-hidden]').exists()).toBe(true)
  })
})

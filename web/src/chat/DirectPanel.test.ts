import { flushPromises, mount } from '@vue/test-utils'
import { createPinia, setActivePinia, type Pinia } from 'pinia'
import { afterEach, beforeEach, describe, expect, it } from 'vitest'
import { createMemoryHistory, createRouter, type Router } from 'vue-router'

import { i18n } from '../app/i18n'
import { useUiStore } from '../app/uiStore'
import { useContactsStore } from '../contacts/contactsStore'
import { useListsStore } from '../contacts/listsStore'
import { setVerifyClient } from '../contacts/verifyStore'
import { useChatStore } from '../messaging/chatStore'
import { useAvatarsStore } from './avatarsStore'
import DirectPanel from './DirectPanel.vue'
import { setPanelClient, type PanelClient } from './panelClient'

let pinia: Pinia
let router: Router
let calls: unknown[][]

beforeEach(async () => {
  pinia = createPinia()
  setActivePinia(pinia)
  calls = []
  const rec = (name: string) => async (...args: unknown[]) => void calls.push([name, ...args])
  setPanelClient({
    userId: 'me',
    deviceId: 'MINE',
    myKey: 'k-me',
    userDevices: async () => [],
    listDeviceKeys: async () => [],
    ensureSessions: async () => [],
  } as unknown as PanelClient)
  setVerifyClient({ db: { getKV: async () => undefined, setKV: async () => {} }, engine: null, now: () => 1 })
  const contacts = useContactsStore()
  contacts.contacts = { bob: { user_id: 'bob', username: 'bob_b', display_name: 'Bob', alias: '', blocked: false } }
  Object.assign(contacts, { setNote: rec('setNote'), block: rec('block'), remove: rec('remove'), fetchUser: rec('fetchUser') })
  Object.assign(useChatStore(), { remove: rec('chat.remove') })
  Object.assign(useListsStore(), { dropMeta: rec('dropMeta') })
  Object.assign(useAvatarsStore(), { refresh: (id: string) => void calls.push(['refresh', id]) })
  router = createRouter({ history: createMemoryHistory(), routes: [{ path: '/:p(.*)*', component: { template: '<div />' } }] })
  await router.push('/contacts/u/bob')
})

afterEach(() => {
  setPanelClient(null)
  setVerifyClient(null)
  document.body.innerHTML = ''
})

async function show() {
  const w = mount(DirectPanel, { props: { userId: 'bob' }, global: { plugins: [pinia, i18n, router] }, attachTo: document.body })
  await flushPromises()
  return w
}

describe('DirectPanel', () => {
  it('refreshes a contact, saves the trimmed note with split tags, and blocks only after asking', async () => {
    const w = await show()
    expect(calls).toContainEqual(['refresh', 'bob'])
    expect(w.find('.username').text()).toBe('@bob_b')
    await w.find('input[name="note"]').setValue('  Bobby  ')
    await w.find('input[name="tags"]').setValue('work，club、 family')
    await w.find('textarea[name="memo"]').setValue('met at the park')
    await w.find('form.notes').trigger('submit')
    await flushPromises()
    expect(calls).toContainEqual(['setNote', 'bob', { note: 'Bobby', tags: ['work', 'club', 'family'], memo: 'met at the park' }])
    expect(useUiStore().toastText).toBe('Saved')

    await w.find('[data-action="block"]').trigger('click')
    useUiStore().answer(false)
    await flushPromises()
    expect(calls.some((c) => c[0] === 'block')).toBe(false)
  })

  it('removes the contact, and with the box ticked also the chat and the note, then opens the contacts', async () => {
    const w = await show()
    await w.find('[data-action="remove"]').trigger('click')
    const box = document.querySelector<HTMLInputElement>('input[name="history"]')!
    expect(box.checked).toBe(false)
    box.checked = true
    box.dispatchEvent(new Event('change'))
    document.querySelector<HTMLButtonElement>('[data-action="confirm-remove"]')!.click()
    await flushPromises()
    expect(calls.filter((c) => ['remove', 'chat.remove', 'dropMeta'].includes(c[0] as string))).toEqual([
      ['remove', 'bob'],
      ['chat.remove', 'u:bob'],
      ['dropMeta', 'bob'],
    ])
    expect(router.currentRoute.value.path).toBe('/contacts')
  })

  it('fetches the record of someone who is not a contact and offers no removal', async () => {
    useContactsStore().contacts = {}
    const w = await show()
    expect(calls).toContainEqual(['fetchUser', 'bob'])
    expect(w.find('[data-action="remove"]').exists()).toBe(false)
  })
})

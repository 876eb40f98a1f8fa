import { flushPromises, mount } from '@vue/test-utils'
import { createPinia, setActivePinia, type Pinia } from 'pinia'
import { afterEach, beforeEach, describe, expect, it } from 'vitest'

import { i18n } from '../app/i18n'
import { useUiStore } from '../app/uiStore'
import { useContactsStore } from '../contacts/contactsStore'
import type { Message } from '../messaging/records'
import { ApiError } from '../net/apiError'
import { setPanelClient, type PanelClient } from './panelClient'
import ReportDialog from './ReportDialog.vue'

let pinia: Pinia
let reports: unknown[][]
let answer: () => Promise<unknown>

const msg = (id: string, ts: number, over: Partial<Message> = {}): Message => ({
  id,
  conv_id: 'u:bob',
  sender_user: 'bob',
  sender_device: 'B1',
  type: 'text',
  body: { text: 'text ' + id },
  ts,
  status: 'received',
  ...over,
})

const stored = [
  msg('m1', 1_000),
  msg('m2', 2_000, { frank: { p: '{"v":1}', c: 'tag', s: 'sig', ts: 2_000 } }),
  msg('m3', 3_000, { sender_user: 'me' }),
]

beforeEach(() => {
  pinia = createPinia()
  setActivePinia(pinia)
  reports = []
  answer = async () => ({ verified: 1 })
  const client: Partial<PanelClient> = {
    userId: 'me',
    allMessages: async () => stored,
    report: async (...args) => {
      reports.push(args)
      return answer()
    },
  }
  setPanelClient(client as PanelClient)
})

afterEach(() => {
  setPanelClient(null)
  document.body.innerHTML = ''
})

async function open() {
  const w = mount(ReportDialog, { props: { userId: 'bob' }, global: { plugins: [pinia, i18n] }, attachTo: document.body })
  await flushPromises()
  const q = <E extends Element>(sel: string) => document.querySelector<E>(sel)
  const submit = async () => {
    q<HTMLFormElement>('[data-view="ReportDialog"]')!.dispatchEvent(new Event('submit'))
    await flushPromises()
  }
  return { w, q, submit }
}

describe('ReportDialog', () => {
  it('lists the peer’s messages newest first, marks the verifiable one, and sends the ticked ones once', async () => {
    const { w, q, submit } = await open()
    const boxes = [...document.querySelectorAll<HTMLInputElement>('.candidate input')]
    expect(boxes.map((b) => b.dataset.msg)).toEqual(['m2', 'm1'])
    expect(document.querySelectorAll('.verifiable')).toHaveLength(1)
    boxes.forEach((b) => b.dispatchEvent(new Event('change')))
    await flushPromises()
    q<HTMLFormElement>('[data-view="ReportDialog"]')!.dispatchEvent(new Event('submit'))
    // a second press while the first is on its way does nothing
    await submit()
    expect(reports).toHaveLength(1)
    const [user, reason, evidence, franked] = reports[0]!
    expect([user, reason]).toEqual(['bob', 'spam'])
    expect((JSON.parse(evidence as string) as { msg_id: string }[]).map((e) => e.msg_id)).toEqual(['m2', 'm1'])
    expect(franked).toEqual([{ msg_id: 'm2', from_user: 'bob', from_device: 'B1', ts: 2_000, plaintext: '{"v":1}', frank: 'tag', frank_sig: 'sig' }])
    expect(useUiStore().toastText).toBe('Report sent. Verified messages: 1')
    expect(w.emitted('close')).toHaveLength(1)
  })

  it('keeps the dialog open after a failed send and lets the user try again', async () => {
    answer = async () => {
      throw new ApiError(0, 'network', 'down')
    }
    const { w, q, submit } = await open()
    await submit()
    expect(w.emitted('close')).toBeUndefined()
    expect(q<HTMLButtonElement>('button[type="submit"]')!.disabled).toBe(false)
    answer = async () => ({ verified: 0 })
    await submit()
    expect(reports).toHaveLength(2)
    expect(useUiStore().toastText).toBe('Report sent. Thank you.')
    expect(w.emitted('close')).toHaveLength(1)
  })

  it('closes without re-arming when the block after a sent report fails', async () => {
    const contacts = useContactsStore()
    contacts.block = async () => {
      throw new ApiError(500, 'http_500', 'boom')
    }
    const { w, q, submit } = await open()
    const block = q<HTMLInputElement>('input[name="block"]')!
    block.checked = true
    block.dispatchEvent(new Event('change'))
    await submit()
    expect(reports).toHaveLength(1)
    expect(w.emitted('close')).toHaveLength(1)
    expect(useUiStore().toastText).not.toBe('Report sent. Verified messages: 1')
    expect(q<HTMLButtonElement>('button[type="submit"]')?.disabled).toBe(true)
    await submit()
    expect(reports).toHaveLength(1)
  })
})

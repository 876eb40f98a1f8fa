import { flushPromises, mount } from '@vue/test-utils'
import { createPinia, setActivePinia } from 'pinia'
import { afterEach, beforeEach, describe, expect, it } from 'vitest'
import { defineComponent, h } from 'vue'

import { i18n } from '../app/i18n'
import { qrParts } from './transfer/qrParts'
import TransferDialog from './TransferDialog.vue'
import { setTransferDeps, type TransferDeps, useTransferStore } from './transferStore'

const en = (key: string, values?: Record<string, unknown>) => i18n.global.t(key, values ?? {})

function stubDeps(): TransferDeps {
  const never = () => new Promise<never>(() => undefined)
  return {
    api: () => ({
      transferStatus: never, joinTransfer: never, putTransferChunk: never, getTransferChunk: never,
      finishTransfer: async () => undefined, cancelTransfer: async () => undefined,
      createTransfer: never, devices: never, historyPrimary: never, setHistoryPrimary: never,
    }),
    db: () => null,
    userId: () => 'me',
    deviceId: () => 'A',
    sendOffer: () => null,
    serial: (job) => job(),
    flushChat: async () => undefined,
    reloadChat: async () => undefined,
    reloadVerified: async () => undefined,
    preview: () => '',
    readSettings: () => ({}),
    applySettings: () => undefined,
    subscribe: () => undefined,
    now: () => 0,
  }
}

let store: ReturnType<typeof useTransferStore>

beforeEach(() => {
  setTransferDeps(stubDeps())
  setActivePinia(createPinia())
  store = useTransferStore()
})
afterEach(() => {
  setTransferDeps(null)
  qrParts.matrix.value = null
  qrParts.scanner.value = null
  document.body.innerHTML = ''
})

const view = () => mount(TransferDialog, { global: { plugins: [i18n] }, attachTo: document.body })
const text = () => document.body.textContent ?? ''

describe('TransferDialog', () => {
  it('shows the code as a QR drawn from its matrix, with the warning, and Cancel cancels', async () => {
    qrParts.matrix.value = () => [[true, false], [false, true]]
    view()
    Object.assign(store, { phase: 'qr', role: 'send', kind: 'migrate', qr: 'quvo-xfer:1?s=x&k=y' })
    await flushPromises()
    expect(text()).toContain(en('transfer.qrTitle'))
    expect(text()).toContain(en('transfer.qrWarn'))
    expect(text()).toContain(en('transfer.waiting'))
    const svg = document.querySelector('svg.qr')!
    expect(svg.getAttribute('viewBox')).toBe('0 0 10 10')
    expect(svg.querySelector('path')!.getAttribute('d')).toBe('M 4 4h 1v1h-1zM 5 5h 1v1h-1z')
    ;(document.querySelector('button.secondary') as HTMLButtonElement).click()
    await flushPromises()
    expect(store.phase).toBe('idle')
    expect(document.querySelector('[data-test="transfer-dialog"]')).toBeNull()
  })

  it.each([
    ['sending', 'send', 'migrate', 25, 100, en('transfer.sending', { done: 25, total: 100 }), '25'],
    ['receiving', 'receive', 'migrate', 150, 100, en('transfer.receiving', { done: 150, total: 100 }), '100'],
    ['receiving', 'receive', 'history', 3, 0, en('transfer.receivingUnknown'), '0'],
    ['sending', 'send', 'migrate', 3120, 10000, 'Sending… 3,120 / 10,000 messages', '31'],
  ])('shows progress while %s (%s %s)', async (phase, role, kind, done, total, line, percent) => {
    view()
    Object.assign(store, { phase, role, kind, done, total })
    await flushPromises()
    expect(text()).toContain(line)
    expect(text().includes(en('transfer.historyReceiving'))).toBe(kind === 'history')
    expect(document.querySelector('[role="progressbar"]')!.getAttribute('aria-valuenow')).toBe(percent)
  })

  it('says what did not move when done, and the code when failed', async () => {
    view()
    Object.assign(store, { phase: 'done', role: 'send', skipped: 3 })
    await flushPromises()
    expect(text()).toContain(en('transfer.doneSend'))
    expect(text()).toContain(en('transfer.doneSkipped', { n: 3 }))
    Object.assign(store, { phase: 'error', error: 'expired' })
    await flushPromises()
    expect(text()).toContain(en('transfer.error', { code: 'expired' }))
    ;(document.querySelector('button.primary') as HTMLButtonElement).click()
    await flushPromises()
    expect(store.phase).toBe('idle')
  })

  it('asks about a new device by its name, else its platform; "Not now" drops the prompt', async () => {
    view()
    store.prompt = { id: 'C', name: '  ', platform: 'Linux', created_at: '', last_seen_at: '' }
    await flushPromises()
    expect(text()).toContain(en('transfer.historyAsk', { name: 'Linux' }))
    ;(document.querySelector('[data-test="transfer-prompt"] button.secondary') as HTMLButtonElement).click()
    await flushPromises()
    expect(store.prompt).toBeNull()
    expect(document.querySelector('[data-test="transfer-prompt"]')).toBeNull()
  })

  it('a scanned text that is no transfer code says so and returns to idle', async () => {
    qrParts.scanner.value = defineComponent({
      emits: ['result', 'close'],
      setup: (_p, { emit }) => () => h('button', { class: 'fake-scan', onClick: () => emit('result', 'https://example.com') }),
    })
    view()
    store.startScan()
    await flushPromises()
    ;(document.querySelector('.fake-scan') as HTMLButtonElement).click()
    await flushPromises()
    expect(store.phase).toBe('idle')
    expect(text()).toContain(en('transfer.notTransferCode'))
  })
})

import { flushPromises, mount } from '@vue/test-utils'
import { createPinia, setActivePinia, type Pinia } from 'pinia'
import { afterEach, beforeEach, describe, expect, it } from 'vitest'

import { i18n } from '../app/i18n'
import { useUiStore } from '../app/uiStore'
import { setVerifyClient } from '../contacts/verifyStore'
import type { DeviceKeys } from '../security/cryptoStore'
import { setPanelClient, type PanelClient } from './panelClient'
import { safetyNumber } from './safety'
import SafetyNumbers from './SafetyNumbers.vue'

let pinia: Pinia
let devices: string[]
let stored: DeviceKeys[]
let claimable: DeviceKeys[]
let claims: number
let failing: boolean
let kv: Map<string, unknown>

const key = (device_id: string, ed25519: string): DeviceKeys => ({ user_id: 'bob', device_id, curve25519: 'c', ed25519 })

beforeEach(() => {
  pinia = createPinia()
  setActivePinia(pinia)
  devices = []
  stored = []
  claimable = []
  claims = 0
  failing = false
  kv = new Map()
  const client: Partial<PanelClient> = {
    userId: 'me',
    deviceId: 'MINE',
    myKey: 'my-ed25519-key',
    userDevices: async () => {
      if (failing) throw new Error('down')
      return devices
    },
    listDeviceKeys: async () => [...stored],
    ensureSessions: async () => {
      claims++
      stored = [...stored, ...claimable]
      claimable = []
    },
  }
  setPanelClient(client as PanelClient)
  setVerifyClient({
    db: { getKV: async (k) => structuredClone(kv.get(k)), setKV: async (k, v) => void kv.set(k, structuredClone(v)) },
    engine: null,
    now: () => 42,
  })
})

afterEach(() => {
  setPanelClient(null)
  setVerifyClient(null)
})

async function show() {
  const w = mount(SafetyNumbers, { props: { userId: 'bob' }, global: { plugins: [pinia, i18n] } })
  await flushPromises()
  return w
}

describe('SafetyNumbers', () => {
  it('claims missing keys, shows one number per peer device, never my own device', async () => {
    devices = ['B1', 'B2', 'B3', 'MINE']
    stored = [key('B1', 'k1')]
    claimable = [key('B2', 'k2'), key('B3', 'k3')]
    const w = await show()
    expect(claims).toBe(1)
    expect(w.findAll('[data-device]').map((d) => d.attributes('data-device'))).toEqual(['B1', 'B2', 'B3'])
    expect(w.findAll('[data-number]').map((n) => n.text())).toEqual(['k1', 'k2', 'k3'].map((k) => safetyNumber('my-ed25519-key', k)))
    expect(w.text()).toContain('Not verified yet')
  })

  it.each([
    ['a failed lookup', () => (failing = true), 'The keys could not be loaded.'],
    ['no devices', () => {}, 'This contact has no active devices yet.'],
  ])('shows only its text for %s', async (_name, arrange, text) => {
    arrange()
    const w = await show()
    expect(w.text()).toContain(text)
    expect(w.find('button').exists()).toBe(false)
  })

  it('asks before marking a peer with several devices and stores the first device’s key', async () => {
    devices = ['B1', 'B2', 'B3']
    stored = [key('B1', 'k1'), key('B2', 'k2'), key('B3', 'k3')]
    const w = await show()
    const ui = useUiStore()
    await w.find('button').trigger('click')
    expect(ui.confirmText).toContain('They have several devices')
    ui.answer(false)
    await flushPromises()
    expect(kv.get('verified_keys')).toBeUndefined()
    await w.find('button').trigger('click')
    ui.answer(true)
    await flushPromises()
    expect(kv.get('verified_keys')).toEqual({ bob: { ed25519: 'k1', how: 'manual', at: 42 } })
    expect(w.find('[data-verified]').text()).toBe('✓ Marked as verified')
    await w.find('button').trigger('click')
    await flushPromises()
    expect(kv.get('verified_keys')).toEqual({})
  })

  it('shows a verification made with a key the peer no longer has as not verified', async () => {
    kv.set('verified_keys', { bob: { ed25519: 'old', how: 'qr', at: 1 } })
    devices = ['B1']
    stored = [key('B1', 'new')]
    const w = await show()
    expect(w.find('[data-verified]').exists()).toBe(false)
    expect(w.text()).toContain('Not verified yet')
  })

  it('tells a scan from a manual mark', async () => {
    kv.set('verified_keys', { bob: { ed25519: 'k2', how: 'qr', at: 1 } })
    devices = ['B1', 'B2']
    stored = [key('B1', 'k1'), key('B2', 'k2')]
    const w = await show()
    expect(w.find('[data-verified]').text()).toBe('✓ Verified by scanning their code')
  })
})

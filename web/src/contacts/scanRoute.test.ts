import { flushPromises, mount } from '@vue/test-utils'
import { createPinia, setActivePinia } from 'pinia'
import { describe, expect, it } from 'vitest'
import { defineComponent, h } from 'vue'
import { createMemoryHistory, createRouter } from 'vue-router'

import { WEB_BASE } from '../app/config'
import { i18n } from '../app/i18n'
import { useUiStore } from '../app/uiStore'
import ScanButton from './ScanButton.vue'
import { scanRoute } from './scanRoute'

const host = new URL(WEB_BASE).host
const TOKEN = 'Ab3_xY-9Ab3_xY-9Ab3_xY-9Ab3_xY-9'

describe('scanRoute', () => {
  it.each([
    ['an invite link', `https://${host}/g/${TOKEN}`, `/join?g=${TOKEN}`],
    ['an invite link in its join form', `https://${host}/join?g=${TOKEN}`, `/join?g=${TOKEN}`],
    ['a contact link with a fingerprint', `https://${host}/u/ann_a?fp=Ab3_xY-9Qw12ZzKk`, '/add?u=ann_a&fp=Ab3_xY-9Qw12ZzKk'],
    ['a contact token link', `https://${host}/c/abcdEFGH1234`, '/add?c=abcdEFGH1234'],
    ['a bad fingerprint is left out', `https://${host}/u/ann_a?fp=<x>`, '/add?u=ann_a'],
    ['another site', 'https://example.com/u/ann_a', null],
    ['plain text', 'hello', null],
    ['a route smuggled as text', '/me/delete', null],
    ['a script address', 'javascript:alert(1)', null],
  ])('%s', (_name, text, want) => {
    expect(scanRoute(text, host)).toBe(want)
  })
})

describe('ScanButton', () => {
  async function scan(text: string) {
    setActivePinia(createPinia())
    const router = createRouter({ history: createMemoryHistory(), routes: [{ path: '/:p(.*)*', component: { template: '<div />' } }] })
    await router.push('/contacts/add')
    const FakeScanner = defineComponent({ emits: ['result', 'close'], setup: (_p, { emit }) => () => h('button', { class: 'fake', onClick: () => emit('result', text) }) })
    const w = mount(ScanButton, { global: { plugins: [i18n, router], stubs: { QrScanner: FakeScanner } } })
    await w.find('[data-action="scan"]').trigger('click')
    await w.find('.fake').trigger('click')
    await flushPromises()
    return { router, w }
  }

  it('opens the join view for a scanned invite code', async () => {
    const { router, w } = await scan(`https://${host}/g/${TOKEN}`)
    expect(router.currentRoute.value.fullPath).toBe(`/join?g=${TOKEN}`)
    expect(w.find('.fake').exists()).toBe(false)
  })

  it('says so for a code that is no contact or invite link', async () => {
    const { router } = await scan('WIFI:S:home;T:WPA;P:secret;;')
    expect(router.currentRoute.value.fullPath).toBe('/contacts/add')
    expect(useUiStore().toastText).toBe("This isn't a Quvo contact code.")
  })
})

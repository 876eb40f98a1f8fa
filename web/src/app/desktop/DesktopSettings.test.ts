import { flushPromises, mount } from '@vue/test-utils'
import { createPinia, setActivePinia } from 'pinia'
import { afterEach, beforeEach, describe, expect, it } from 'vitest'

import { i18n } from '../i18n'
import { installFakeShell, removeFakeShell, type FakeShell } from '../testing/fakeShell'
import DesktopSettings from './DesktopSettings.vue'
import { installDesktop } from './index'

let shell: FakeShell

async function mountSettings(options: Parameters<typeof installFakeShell>[0] = {}) {
  shell = installFakeShell(options)
  await installDesktop()
  const w = mount(DesktopSettings, { global: { plugins: [i18n] } })
  await flushPromises()
  return w
}

beforeEach(() => setActivePinia(createPinia()))
afterEach(() => removeFakeShell())

describe('DesktopSettings', () => {
  it('shows the version and puts the checkbox back when the change fails', async () => {
    const w = await mountSettings({ failures: { autostart_set: 'registry: denied' } })
    expect(w.find('.version').text()).toBe('Quvo for desktop 1.0.1')
    const box = w.find('input[type="checkbox"]')
    await box.setValue(true)
    await flushPromises()
    expect((box.element as HTMLInputElement).checked).toBe(false)
    expect(w.find('[role="status"]').text()).toBe('Could not change this setting.')
  })

  it('checks for an update, then offers to restart into it', async () => {
    const w = await mountSettings({ answers: { update_check: { version: '1.0.2', notes: '' } } })
    await w.find('button').trigger('click')
    await flushPromises()
    expect(w.find('[role="status"]').text()).toBe('Version 1.0.2 is available.')
    expect(w.find('button').text()).toBe('Restart to update')
    shell.fail('update_install', 'signature mismatch')
    await w.find('button').trigger('click')
    await flushPromises()
    expect(w.find('[role="status"]').text()).toBe('Could not update. Try again later.')
    expect((w.find('button').element as HTMLButtonElement).disabled).toBe(false)
  })

  it.each([
    ['no update', {}, 'You have the latest version.'],
    ['a failed check', { failures: { update_check: 'offline' } }, 'Could not update. Try again later.'],
  ])('reports %s', async (_name, options, text) => {
    const w = await mountSettings(options)
    await w.find('button').trigger('click')
    await flushPromises()
    expect(w.find('[role="status"]').text()).toBe(text)
    expect(w.find('button').text()).toBe('Check for updates')
  })
})

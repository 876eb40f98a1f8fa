import { flushPromises, mount } from '@vue/test-utils'
import { createPinia, setActivePinia, type Pinia } from 'pinia'
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'

import { i18n } from '../app/i18n'
import { useUiStore } from '../app/uiStore'
import { useProfileStore } from '../chat/profileStore'
import { useListsStore } from '../contacts/listsStore'
import { useTransferStore } from '../contacts/transferStore'
import { ApiError } from '../net/apiError'
import { useAuthStore } from '../net/authStore'
import { useLockStore } from '../net/lockStore'
import AvatarCropper from './AvatarCropper.vue'
import MeDevices from './MeDevices.vue'
import MePreferences from './MePreferences.vue'
import MeSecurity from './MeSecurity.vue'
import { setMeApi, type MeApi } from './meApi'
import { readSecurity } from './meRules'
import PrivacyLists from './PrivacyLists.vue'
import PrivacySecurity from './PrivacySecurity.vue'
import ProfileEditor from './ProfileEditor.vue'
import TwoFactorSettings from './TwoFactorSettings.vue'

let pinia: Pinia
const en = (key: string, params: Record<string, unknown> = {}) => i18n.global.t(key, params)

function fakeApi(over: Partial<MeApi> = {}): MeApi {
  return {
    devices: vi.fn(async () => ({
      devices: [
        { id: 'dev-a', name: 'Laptop', platform: 'web', created_at: '', last_seen_at: '2026-03-04T10:00:00Z' },
        { id: 'dev-b', name: '', platform: 'desktop', created_at: '', last_seen_at: 'garbage' },
      ],
    })),
    revokeDevice: vi.fn(async () => {}),
    passkeys: vi.fn(async () => []),
    ...over,
  } as unknown as MeApi
}

const mountIt = (c: unknown, props: Record<string, unknown> = {}) =>
  mount(c as never, { props: props as never, global: { plugins: [pinia, i18n], stubs: { RouterLink: true } }, attachTo: document.body })

beforeEach(() => {
  pinia = createPinia()
  setActivePinia(pinia)
  i18n.global.locale.value = 'en'
  useUiStore().ask = vi.fn(async () => true)
})
afterEach(() => {
  setMeApi(null)
  document.body.innerHTML = ''
})

describe('devices', () => {
  it('lists in the server order, never offers revoke for this device, revokes another after asking', async () => {
    const api = fakeApi()
    setMeApi(api)
    useAuthStore().deviceId = 'dev-a'
    const w = mountIt(MeDevices)
    await flushPromises()
    const rows = w.findAll('[data-device]')
    expect(rows.map((r) => r.attributes('data-id'))).toEqual(['dev-a', 'dev-b'])
    expect(rows[0]!.find('[data-revoke]').exists()).toBe(false)
    expect(rows[0]!.text()).toContain(en('me.thisDevice'))
    // a bad date shows nothing, the platform stands in for a missing name
    expect(rows[1]!.text()).not.toContain('Invalid Date')
    expect(rows[1]!.text()).not.toContain(en('me.lastSeen', { date: '' }).trim())
    expect(rows[1]!.find('strong').text()).toBe('desktop')
    await rows[1]!.find('[data-revoke]').trigger('click')
    await flushPromises()
    expect(useUiStore().ask).toHaveBeenCalledWith(en('me.revokeConfirm', { name: 'desktop' }))
    expect(api.revokeDevice).toHaveBeenCalledWith('dev-b')
    expect(api.devices).toHaveBeenCalledTimes(2)
  })

  it('marks the primary device, makes another primary or returns to the default, and starts transfers', async () => {
    setMeApi(fakeApi())
    useAuthStore().deviceId = 'dev-a'
    const transfer = useTransferStore()
    transfer.loadPrimary = vi.fn(async () => {})
    transfer.setPrimary = vi.fn(async (id: string | null) => {
      transfer.primary = { marked: id, effective: id ?? 'dev-a' }
    })
    transfer.startMigrate = vi.fn(async () => {})
    transfer.startScan = vi.fn()
    transfer.primary = { marked: null, effective: 'dev-a' }
    const w = mountIt(MeDevices)
    await flushPromises()
    expect(transfer.loadPrimary).toHaveBeenCalled()
    const rows = () => w.findAll('[data-device]')
    expect(rows()[0]!.find('[data-primary]').text()).toBe(en('transfer.primaryTag'))
    expect(rows()[0]!.find('[data-make-primary]').exists()).toBe(false)
    expect(w.find('[data-primary-default]').exists()).toBe(false)
    await rows()[1]!.find('[data-make-primary]').trigger('click')
    await flushPromises()
    expect(transfer.setPrimary).toHaveBeenCalledWith('dev-b')
    expect(rows()[1]!.find('[data-primary]').exists()).toBe(true)
    await w.find('[data-primary-default]').trigger('click')
    await flushPromises()
    expect(transfer.setPrimary).toHaveBeenLastCalledWith(null)
    expect(w.find('[data-primary-default]').exists()).toBe(false)
    await w.find('[data-transfer-send]').trigger('click')
    await w.find('[data-transfer-receive]').trigger('click')
    expect([vi.mocked(transfer.startMigrate).mock.calls.length, vi.mocked(transfer.startScan).mock.calls.length]).toEqual([1, 1])
  })
})

describe('app-lock forms', () => {
  async function openEnable() {
    const lock = useLockStore()
    lock.refresh = vi.fn(async () => {})
    const w = mountIt(MeSecurity)
    await w.find('[data-lock-enable]').trigger('click')
    return { w, lock }
  }
  const value = (w: ReturnType<typeof mountIt>, sel: string) => (w.find(sel).element as HTMLInputElement).value

  it.each([
    ['abc', 'abc', en('lock.tooShort', { n: 4 })],
    ['abcd', 'abce', en('lock.mismatch')],
  ])('refuses %j / %j before any work and empties the fields', async (next, confirm, error) => {
    const { w, lock } = await openEnable()
    lock.enable = vi.fn(async () => {})
    await w.find('[data-next]').setValue(next)
    await w.find('[data-confirm]').setValue(confirm)
    await w.find('[data-lock-form]').trigger('submit')
    await flushPromises()
    expect(lock.enable).not.toHaveBeenCalled()
    expect(w.find('[data-error]').text()).toBe(error)
    expect([value(w, '[data-next]'), value(w, '[data-confirm]')]).toEqual(['', ''])
  })

  it('ignores a second submit while one runs, then toasts and closes', async () => {
    const { w, lock } = await openEnable()
    let finish!: () => void
    lock.enable = vi.fn(() => new Promise<void>((r) => (finish = r)))
    const ui = useUiStore()
    ui.toast = vi.fn()
    await w.find('[data-next]').setValue('1234')
    await w.find('[data-confirm]').setValue('1234')
    await w.find('[data-lock-form]').trigger('submit')
    await w.find('[data-next]').setValue('5678')
    await w.find('[data-confirm]').setValue('5678')
    await w.find('[data-lock-form]').trigger('submit')
    expect(lock.enable).toHaveBeenCalledTimes(1)
    expect(lock.enable).toHaveBeenCalledWith('1234')
    expect(w.text()).toContain(en('lock.working'))
    finish()
    await flushPromises()
    expect(ui.toast).toHaveBeenCalledWith(en('lock.enabled'))
    expect(w.find('[data-lock-form]').exists()).toBe(false)
  })
})

describe('notifications', () => {
  const realNotification = globalThis.Notification
  afterEach(() => {
    ;(globalThis as { Notification?: unknown }).Notification = realNotification
  })

  it.each([
    ['denied', 'denied', false, 'notify.denied'],
    ['default', 'granted', true, 'notify.enableHint'],
  ])('from %s, answered %s: on %s', async (permission, answer, on, hint) => {
    const requestPermission = vi.fn(async () => answer)
    ;(globalThis as { Notification?: unknown }).Notification = { permission, requestPermission }
    const w = mountIt(MePreferences)
    const box = w.find('[data-notify-switch]')
    ;(box.element as HTMLInputElement).checked = true
    await box.trigger('change')
    await flushPromises()
    expect((box.element as HTMLInputElement).checked).toBe(on)
    expect(requestPermission).toHaveBeenCalledTimes(permission === 'default' ? 1 : 0)
    expect(w.find('[data-notify-hint]').text()).toBe(en(hint))
  })

  it('disables the switch where the platform has none', () => {
    ;(globalThis as { Notification?: unknown }).Notification = undefined
    const w = mountIt(MePreferences)
    expect(w.find('[data-notify-switch]').attributes('disabled')).toBeDefined()
    expect(w.find('[data-notify-hint]').text()).toBe(en('notify.unsupported'))
  })
})

describe('account deletion', () => {
  function withSecurity(rec: Record<string, unknown>) {
    const profile = useProfileStore()
    profile.loadSecurity = vi.fn(async () => {
      profile.security = rec
      return rec
    })
    return profile
  }

  it('needs the password when a two-step password is set and names a wrong one', async () => {
    withSecurity({ two_step: true, email: 'a@quvo.test' })
    const auth = useAuthStore()
    auth.deleteAccount = vi.fn(async () => {
      throw new ApiError(400, 'invalid_credentials', 'wrong password')
    })
    const w = mountIt(PrivacySecurity, { part: 'delete' })
    await flushPromises()
    const button = w.find('[data-delete-account]')
    expect(button.attributes('disabled')).toBeDefined()
    await w.find('[data-delete-password]').setValue('secret words')
    expect(button.attributes('disabled')).toBeUndefined()
    await w.find('form').trigger('submit')
    await flushPromises()
    expect(auth.deleteAccount).toHaveBeenCalledWith('secret words')
    expect(w.find('[data-error]').text()).toBe(en('security.wrongPassword'))
    expect((w.find('[data-delete-password]').element as HTMLInputElement).value).toBe('')
  })

  it('deletes without a password when none is set', async () => {
    withSecurity({ two_step: false })
    const auth = useAuthStore()
    auth.deleteAccount = vi.fn(async () => {})
    const w = mountIt(PrivacySecurity, { part: 'delete' })
    await flushPromises()
    expect(w.text()).toContain(en('security.deleteNoPassword'))
    await w.find('form').trigger('submit')
    await flushPromises()
    expect(auth.deleteAccount).toHaveBeenCalledWith('')
  })
})

describe('two-step password', () => {
  it('refuses 7 characters locally and shows a wrong current password', async () => {
    const profile = useProfileStore()
    profile.security = { two_step: true, password_hint: 'pet' }
    profile.loadSecurity = vi.fn(async () => profile.security!)
    profile.setPassword = vi.fn()
    profile.removePassword = vi.fn(async () => {
      throw new ApiError(400, 'invalid_credentials', 'wrong')
    })
    setMeApi(fakeApi())
    useListsStore().loadPrivacy = vi.fn(async () => null)
    const w = mountIt(PrivacySecurity)
    await flushPromises()
    await w.find('[data-pw-change]').trigger('click')
    expect((w.find('[data-pw-hint]').element as HTMLInputElement).value).toBe('pet')
    await w.find('[data-pw-new]').setValue('1234567')
    await w.find('[data-pw-repeat]').setValue('1234567')
    await w.find('[data-pw-form]').trigger('submit')
    await flushPromises()
    expect(profile.setPassword).not.toHaveBeenCalled()
    expect(w.find('[data-two-step] [data-error]').text()).toBe(en('nameErrors.weak_password_short'))

    await w.find('[data-pw-form] button[type=button]').trigger('click')
    await w.find('[data-pw-remove]').trigger('click')
    await w.find('[data-pw-current]').setValue('not it')
    await w.find('[data-pw-form]').trigger('submit')
    await flushPromises()
    expect(profile.removePassword).toHaveBeenCalledWith('not it')
    expect(w.find('[data-two-step] [data-error]').text()).toBe(en('security.wrongPassword'))
  })
})

describe('authenticator and passkeys', () => {
  it('shows only the off note when passkeys are off on the server', async () => {
    const api = fakeApi()
    setMeApi(api)
    const w = mountIt(TwoFactorSettings, { sec: readSecurity({ passkeys_enabled: false }) })
    await flushPromises()
    const card = w.find('[data-passkeys]')
    expect(card.find('[data-passkeys-off]').text()).toBe(en('passkey2fa.passkeysOff'))
    expect(card.findAll('p')).toHaveLength(1)
    expect(card.find('button').exists()).toBe(false)
    expect(api.passkeys).not.toHaveBeenCalled()
  })

  it('turns the app on only with six digits, sending them without the space', async () => {
    const api = fakeApi({
      totpSetup: vi.fn(async () => ({ secret: 'JBSWY3DPEHPK3PXPJBSW', uri: 'otpauth://totp/Quvo:a?secret=JBSWY3DPEHPK3PXPJBSW' })),
      totpEnable: vi.fn(async () => ({ recovery_codes: ['AAAA1111BBBB2222'] })),
    })
    setMeApi(api)
    const w = mountIt(TwoFactorSettings, { sec: readSecurity({}) })
    await flushPromises()
    await w.find('[data-totp-setup]').trigger('click')
    await flushPromises()
    expect(w.find('[data-totp-secret]').text()).toBe('JBSW Y3DP EHPK 3PXP JBSW')
    const enable = w.find('[data-totp-enable]')
    await w.find('[data-totp-code]').setValue('12345')
    expect(enable.attributes('disabled')).toBeDefined()
    await w.find('[data-totp-code]').setValue('123 456')
    expect(enable.attributes('disabled')).toBeUndefined()
    await w.find('[data-totp-scan]').trigger('submit')
    await flushPromises()
    expect(api.totpEnable).toHaveBeenCalledWith('123456')
    expect(w.findAll('[data-recovery-code]').map((c) => c.text())).toEqual(['AAAA1111BBBB2222'])
    expect(w.emitted('changed')).toHaveLength(1)
  })

  it('takes a lower-case recovery code with dashes to turn the app off', async () => {
    const api = fakeApi({ totpDisable: vi.fn(async () => {}) })
    setMeApi(api)
    const w = mountIt(TwoFactorSettings, { sec: readSecurity({ totp: true, recovery_codes_left: 3 }) })
    await flushPromises()
    expect(w.find('[data-recovery-left]').text()).toBe(en('passkey2fa.recoveryLeft', { n: 3 }))
    await w.find('[data-totp-disable]').trigger('click')
    await w.find('[data-totp-check]').setValue('abcd-efgh-2345-6789')
    expect(w.find('[data-totp-check-submit]').attributes('disabled')).toBeUndefined()
    await w.find('form').trigger('submit')
    await flushPromises()
    expect(api.totpDisable).toHaveBeenCalledTimes(1)
    expect(api.totpDisable).toHaveBeenCalledWith('ABCD-EFGH-2345-6789')
  })
})

describe('profile editor', () => {
  it('normalises the user name as typed and names the broken rule', async () => {
    const profile = useProfileStore()
    profile.loadMe = vi.fn(async () => {})
    useAuthStore().user = { id: 'u1', username: '', display_name: 'Alice' }
    const w = mountIt(ProfileEditor)
    const input = w.find('[data-username-input]')
    await input.setValue('@Alice_')
    expect((input.element as HTMLInputElement).value).toBe('alice_')
    expect(w.find('[data-username-line]').text()).toBe(en('nameErrors.invalid_username_underscore'))
    expect(w.find('[data-username-save]').attributes('disabled')).toBeDefined()
    await input.setValue('alice')
    expect(w.find('[data-username-line]').text()).toBe(en('profile2.usernameOk', { name: '@alice' }))
    expect(w.find('[data-username-save]').attributes('disabled')).toBeUndefined()
  })

  it('refuses a name of spaces or invisible characters with its reason', async () => {
    useProfileStore().loadMe = vi.fn(async () => {})
    useAuthStore().user = { id: 'u1', username: 'alice', display_name: 'Alice' }
    const w = mountIt(ProfileEditor)
    for (const [text, reason] of [
      ['   ', 'length'],
      ['\u200b\u200b', 'invisible'],
    ]) {
      await w.find('[data-name]').setValue(text)
      expect(w.find('[data-name-reason]').text()).toBe(en('nameErrors.invalid_display_name_' + reason))
      expect(w.find('[data-name-save]').attributes('disabled')).toBeDefined()
    }
  })

  it('removes the user name after asking when the field is cleared', async () => {
    const profile = useProfileStore()
    profile.loadMe = vi.fn(async () => {})
    profile.saveUsername = vi.fn(async () => {})
    useAuthStore().user = { id: 'u1', username: 'alice', display_name: 'Alice' }
    const w = mountIt(ProfileEditor)
    await w.find('[data-username-clear]').trigger('click')
    expect(w.find('[data-username-line]').text()).toBe(en('profile2.usernameEmpty'))
    await w.find('[data-username-form]').trigger('submit')
    await flushPromises()
    expect(useUiStore().ask).toHaveBeenCalledWith(en('profile2.removeConfirm'))
    expect(profile.saveUsername).toHaveBeenCalledWith('')
  })
})

describe('add code', () => {
  it.each([
    ['12a4', null],
    ['', ''],
    ['0042', '0042'],
  ])('saving %j sends %j', async (typed, sent) => {
    const lists = useListsStore()
    lists.privacy = { last_seen: 'contacts', add_code: '1111' }
    lists.loadPrivacy = vi.fn(async () => lists.privacy)
    lists.setPrivacy = vi.fn(async () => lists.privacy)
    const w = mountIt(PrivacyLists)
    await w.find('[data-add-code-edit]').trigger('click')
    expect((w.find('[data-add-code-input]').element as HTMLInputElement).value).toBe('1111')
    await w.find('[data-add-code-input]').setValue(typed)
    await w.find('form').trigger('submit')
    await flushPromises()
    if (sent === null) {
      expect(lists.setPrivacy).not.toHaveBeenCalled()
      expect(w.find('[data-error]').text()).toBe(en('lists.privacy.invalid'))
    } else {
      expect(lists.setPrivacy).toHaveBeenCalledWith({ add_code: sent })
      expect(w.find('form').exists()).toBe(false)
    }
  })
})

describe('photo cropper', () => {
  it('says a picture that does not decode is unreadable and offers no save', async () => {
    const w = mountIt(AvatarCropper, { file: new Blob(['not a picture'], { type: 'image/png' }) })
    await flushPromises()
    expect(document.body.querySelector('[data-unreadable]')?.textContent).toBe(en('avatarCrop.unreadable'))
    expect(document.body.querySelector('[data-crop-save]')?.hasAttribute('disabled')).toBe(true)
    w.unmount()
  })
})

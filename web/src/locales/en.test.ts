import { describe, expect, it } from 'vitest'

import { i18n } from '../app/i18n'
import inventory from '../../i18n/inventory.json'

// Keys the foundation shows: boot, frame, dialogs, bridge and the error vocabulary.
const USED = [
  'common.cancel', 'common.ok', 'boot.failed', 'boot.reload', 'boot.keyringWait',
  'nav.main', 'nav.chats', 'nav.contacts', 'nav.me', 'world.title', 'search.title',
  'conn.idle', 'conn.connecting', 'conn.open', 'conn.closed',
  'announce.system', 'announce.dismiss', 'multitab.replaced', 'multitab.useHere',
  'desktop.title', 'desktop.autostart', 'desktop.autostartHint', 'desktop.autostartFailed',
  'desktop.version', 'desktop.checkUpdate', 'desktop.upToDate', 'desktop.updateAvailable',
  'desktop.restartUpdate', 'desktop.updating', 'desktop.updateFailed',
  'desktop.trayOpen', 'desktop.trayQuit', 'secreview.whisperUnsupported',
  'nameErrors.username_change_too_soon_date',
  ...`generic network offline timeout invalid_credentials invalid_invite registration_closed
    local_db_blocked crypto_load_failed setup_timeout email_taken username_taken invalid_code
    email_code_required invalid_email invalid_username weak_password invalid_display_name
    rate_limited pow_required pow_invalid email_not_allowed invalid_ticket too_many_devices
    registration_busy bad_replace_device forbidden blocked self not_found group_full bad_query
    bad_name no_devices unknown_device device_revoked unauthorized internal too_large
    not_uploaded not_implemented`.split(/\s+/).map((k) => `errors.${k}`),
  ...`invalid_display_name_length invalid_display_name_invisible invalid_display_name_banned
    invalid_group_name_length invalid_group_name_invisible invalid_group_name_banned
    invalid_username_length invalid_username_chars invalid_username_start
    invalid_username_underscore username_reserved username_taken username_change_too_soon
    invalid_invite weak_password_short weak_password_common weak_password_personal
    weak_password_repeated invalid_hint invalid_ttl`.split(/\s+/).map((k) => `nameErrors.${k}`),
]

describe('English catalogue', () => {
  it('shows a text for every inventory key', () => {
    // Plural keys need a count; the others compile to a text other than the key itself.
    const shown = (k: string) => i18n.global.t(k, { n: 2, count: 2 }, 'en')
    expect(inventory.filter((k) => !i18n.global.te(k, 'en') || shown(k) === k || shown(k) === '')).toEqual([])
  })

  it('has every key the foundation uses', () => {
    expect(USED.filter((k) => !i18n.global.te(k, 'en'))).toEqual([])
    expect(USED.filter((k) => k.startsWith('errors.'))).toHaveLength(41)
    expect(USED.filter((k) => k.startsWith('nameErrors.'))).toHaveLength(21)
  })

  it.each([
    ['boot.failed', {}, 'Quvo could not start'],
    ['desktop.trayOpen', {}, 'Open Quvo'],
    ['desktop.version', { v: '1.0.1' }, 'Quvo for desktop 1.0.1'],
    ['conn.closed', {}, 'Offline — reconnecting…'],
  ])('%s reads %j', (key, args, want) => {
    expect(i18n.global.t(key, args)).toBe(want)
  })
})

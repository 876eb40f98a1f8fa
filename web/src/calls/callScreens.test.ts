import { flushPromises, mount } from '@vue/test-utils'
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'

import { i18n } from '../app/i18n'
import CallIcon from './CallIcon.vue'
import { CALL_ICONS } from './callIcons'
import CallOverlay from './CallOverlay.vue'
import CallTile from './CallTile.vue'
import NetBars from './NetBars.vue'
import { advance, callsHarness, KEY, settle } from './testing/callsHarness'
import { type FakeParticipant, fakeTile } from './testing/fakeMedia'

type Harness = ReturnType<typeof callsHarness>
let h: Harness

beforeEach(() => {
  vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout', 'setInterval', 'clearInterval', 'Date'] })
  vi.spyOn(console, 'warn').mockImplementation(() => undefined)
  h = callsHarness()
  h.env.t = (key, params) => i18n.global.t(key, params ?? {})
  h.env.displayName = (id) => ({ ann: 'Ann', bob: 'Bob', carl: 'Carl', dan: 'Dan' })[id] ?? id
  h.env.title = (conv) => (conv === 'g:team' ? 'Team' : h.env.displayName(conv.slice(2)))
})

afterEach(() => {
  h.done()
  vi.useRealTimers()
  vi.restoreAllMocks()
})

/** A track whose attach and detach calls are recorded. */
function track(log: string[], name: string) {
  return {
    attach: (el: HTMLMediaElement) => (log.push('attach ' + name), el),
    detach: (el: HTMLMediaElement) => (log.push('detach ' + name), el),
  }
}

describe('CallTile', () => {
  it('a failing tile shows the avatar and "Can’t decrypt" and never attaches', async () => {
    const log: string[] = []
    const tile = fakeTile({ identity: 'bob:b1', camOn: true })
    tile.participant = { getTrackPublication: () => ({ track: track(log, 'cam'), isMuted: false }) } as never
    const w = mount(CallTile, { props: { tile, name: 'Bob', version: 1, failing: true }, global: { plugins: [i18n] } })
    expect(w.find('.avatar').exists()).toBe(true)
    expect(w.text()).toContain('Can’t decrypt')
    expect(w.find('[data-icon="alert"]').exists()).toBe(true)
    expect(w.find('[data-icon="lock"]').exists()).toBe(false)
    expect(log).toEqual([])
    await w.setProps({ failing: false })
    expect(log).toEqual(['attach cam'])
    expect(w.text()).not.toContain('Can’t decrypt')
    await w.setProps({ failing: true })
    expect(log).toEqual(['attach cam', 'detach cam'])
  })

  it('attaches the track of its source, follows a new one, and labels a shared screen', async () => {
    const log: string[] = []
    let cam = track(log, 'cam1')
    const screen = track(log, 'screen')
    const tile = fakeTile({ identity: 'ann:a1', camOn: true, screenOn: true, micOn: false }, true)
    tile.participant = {
      getTrackPublication: (s: string) => ({ track: s === 'screen_share' ? screen : cam, isMuted: false }),
    } as never
    const w = mount(CallTile, { props: { tile, name: 'Ann', version: 1 }, global: { plugins: [i18n] } })
    expect(w.get('video').classes()).toContain('mirrored')
    expect(w.find('[data-icon="mic-off"]').exists()).toBe(true)
    cam = track(log, 'cam2')
    await w.setProps({ version: 2 })
    await w.setProps({ source: 'screen_share' })
    expect(log).toEqual(['attach cam1', 'detach cam1', 'attach cam2', 'detach cam2', 'attach screen'])
    expect(w.get('video').classes()).not.toContain('mirrored')
    expect(w.text()).toContain('Ann is sharing their screen')
    w.unmount()
    expect(log.at(-1)).toBe('detach screen')
  })
})

describe('NetBars and CallIcon', () => {
  it.each([
    ['excellent', 3],
    ['good', 2],
    ['poor', 1],
    ['lost', 0],
    ['unknown', 0],
  ] as const)('%s lights %i bars', (quality, lit) => {
    const w = mount(NetBars, { props: { quality }, global: { plugins: [i18n] } })
    expect(w.findAll('.bar.lit')).toHaveLength(lit)
    expect(w.get('.net-bars').attributes('title')).toBe(i18n.global.t('groupCall.quality.' + quality))
  })

  it('has the 17 icons, and an unknown name draws the phone', () => {
    expect(Object.keys(CALL_ICONS)).toHaveLength(17)
    const phone = mount(CallIcon, { props: { name: 'phone' } }).html()
    const odd = mount(CallIcon, { props: { name: 'hologram' } }).html()
    expect(odd.replace('hologram', 'phone')).toBe(phone)
  })
})

const overlay = () => mount(CallOverlay, { global: { plugins: [i18n] }, attachTo: document.body })

async function groupCall(remotes: FakeParticipant[]) {
  await h.store.start('g:team', 'video', true)
  await settle()
  h.session()!.setRemotes(remotes)
  await settle()
}

describe('CallOverlay', () => {
  it('rings with the caller, the encryption line and three answers', async () => {
    const w = overlay()
    h.signal('bob:b1', 'u:bob', { kind: 'invite', media: 'video', e2ee_key: KEY })
    await settle()
    await flushPromises()
    const dialog = w.get('[role="alertdialog"]')
    expect(dialog.attributes('aria-label')).toBe('Incoming video call')
    expect(dialog.text()).toContain('Bob')
    expect(dialog.text()).toContain('End-to-end encrypted')
    const labels = dialog.findAll('button').map((b) => b.attributes('aria-label'))
    expect(labels).toEqual(['Decline', 'Accept with audio only', 'Accept'])
    await dialog.findAll('button')[1]!.trigger('click')
    await settle()
    expect(h.store.call?.media).toBe('audio')
    expect(h.sent().at(-1)!.body.kind).toBe('accept')
    w.unmount()
  })

  it('the group ring names the group and the caller; an audio call has no audio-only answer', async () => {
    const w = overlay()
    h.signal('bob:b1', 'g:team', { kind: 'invite', media: 'audio', e2ee_key: KEY })
    await settle()
    await flushPromises()
    const dialog = w.get('[role="alertdialog"]')
    expect(dialog.get('.ring-name').text()).toBe('Team')
    expect(dialog.text()).toContain('Bob is calling the group')
    expect(dialog.findAll('button')).toHaveLength(2)
    w.unmount()
  })

  it('lays out a grid of seven in three columns, and warns when a remote is not encrypted', async () => {
    const w = overlay()
    const people = ['bob:b1', 'carl:c1', 'dan:d1', 'bob:b2', 'carl:c2', 'dan:d2']
    await groupCall(people.map((identity, i) => ({ identity, joinedAt: 5 + i, encrypted: i !== 3 })))
    await flushPromises()
    expect(w.get('.grid').attributes('data-columns')).toBe('3')
    expect(w.findAll('.call-tile')).toHaveLength(7)
    expect(w.findAll('.call-tile.compact')).toHaveLength(7)
    expect(w.get('.badge.e2ee').text()).toBe('Not encrypted')
    h.session()!.setRemotes(people.map((identity, i) => ({ identity, joinedAt: 5 + i })))
    await flushPromises()
    expect(w.get('.badge.e2ee').text()).toBe('End-to-end encrypted')
    w.unmount()
  })

  it('a tile that fails to decrypt takes the encrypted claim from the header until it decrypts again', async () => {
    const w = overlay()
    await groupCall([
      { identity: 'bob:b1', joinedAt: 5 },
      { identity: 'carl:c1', joinedAt: 6 },
    ])
    await flushPromises()
    const badge = () => w.get('.badge.e2ee')
    expect(badge().text()).toBe('End-to-end encrypted')
    for (let i = 0; i < 3; i++) {
      h.session()!.reports.encryptionError('bad frame', 'carl:c1')
      if (i < 2) await advance(2_000)
    }
    await flushPromises()
    expect(h.store.failing).toEqual(['carl:c1'])
    expect(badge().text()).toBe('Can’t decrypt')
    expect(badge().classes()).toContain('off')
    expect(w.text()).not.toContain('End-to-end encrypted')
    expect(w.get('.e2ee-line').text()).toBe('Some media could not be decrypted.')
    await advance(6_000)
    await flushPromises()
    expect(badge().text()).toBe('End-to-end encrypted')
    expect(badge().classes()).not.toContain('off')
    w.unmount()
  })

  it('a share takes the stage, a remote one before my own; a pin whose participant left falls back', async () => {
    const w = overlay()
    await groupCall([
      { identity: 'bob:b1', joinedAt: 5 },
      { identity: 'carl:c1', joinedAt: 6 },
    ])
    await flushPromises()
    expect(w.find('.speaker-layout').exists()).toBe(false)
    const s = h.session()!
    s.me.screenOn = true
    s.setRemotes([
      { identity: 'bob:b1', joinedAt: 5, screenOn: true },
      { identity: 'carl:c1', joinedAt: 6 },
    ])
    await flushPromises()
    const stage = () => w.get('.stage .call-tile').attributes('data-view')
    expect(stage()).toBe('bob:b1#screen')
    // pin carl from the strip, then carl leaves
    const carl = w.findAll('.strip-view').find((b) => b.find('[data-view="carl:c1"]').exists())!
    expect(carl.attributes('title')).toBe('Pin')
    await carl.trigger('click')
    expect(stage()).toBe('carl:c1')
    s.setRemotes([{ identity: 'bob:b1', joinedAt: 5, screenOn: true }])
    await flushPromises()
    expect(stage()).toBe('bob:b1#screen')
    w.unmount()
  })

  it('shows switch-camera only with the camera on and two cameras, screen sharing only while active on a computer', async () => {
    const cams = [{ deviceId: 'cam-front-1234', label: '' }, { deviceId: 'cam-back', label: 'Back' }] as MediaDeviceInfo[]
    h.media.mod.prepare = (s) => (s.deviceList = { videoinput: cams })
    Object.defineProperty(navigator, 'mediaDevices', { value: { getDisplayMedia: () => undefined }, configurable: true })
    const w = overlay()
    await h.store.start('u:bob', 'video', false)
    await settle()
    await flushPromises()
    expect(w.find('.switch-camera').exists()).toBe(true)
    expect(w.find('.screen-share').exists()).toBe(false)
    h.signal('bob:b1', 'u:bob', { kind: 'accept', call_id: h.sent()[0]!.body.call_id })
    await settle()
    await flushPromises()
    expect(w.find('.screen-share').exists()).toBe(true)
    await h.store.toggleCam()
    await flushPromises()
    expect(w.find('.switch-camera').exists()).toBe(false)
    h.session()!.deviceList.videoinput = cams.slice(0, 1)
    await h.store.toggleCam()
    await flushPromises()
    expect(w.find('.switch-camera').exists()).toBe(false)

    // the device picker lists cameras by label or the start of the id, the active one marked
    h.session()!.active.videoinput = 'cam-back'
    h.session()!.deviceList.videoinput = cams
    await w.get('[aria-label="Devices"]').trigger('click')
    await flushPromises()
    const items = w.findAll('[role="menuitemradio"]')
    expect(items.map((i) => [i.text(), i.attributes('aria-checked')])).toEqual([
      ['cam-fron', 'false'],
      ['✓Back', 'true'],
    ])
    await items[0]!.trigger('click')
    await flushPromises()
    expect(h.session()!.switched.at(-1)).toEqual(['device', 'videoinput', 'cam-front-1234'])
    expect(w.find('[role="menu"]').exists()).toBe(false)
    w.unmount()
  })

  it('runs the status line to the end text, hides the footer, and closes after the ended screen', async () => {
    const w = overlay()
    await h.store.start('u:bob', 'audio', false)
    await settle()
    await flushPromises()
    expect(w.get('.status').text()).toBe('Calling…')
    h.signal('bob:b1', 'u:bob', { kind: 'reject', call_id: h.sent()[0]!.body.call_id, reason: 'declined' })
    await settle()
    await flushPromises()
    expect(w.get('.status').text()).toBe('Call declined')
    expect(w.find('.foot').exists()).toBe(false)
    await advance(2_500)
    await flushPromises()
    expect(w.find('[role="dialog"]').exists()).toBe(false)
    w.unmount()
  })
})

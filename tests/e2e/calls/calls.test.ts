import { mkdirSync } from 'node:fs'
import { fileURLToPath } from 'node:url'

import { afterAll, afterEach, beforeAll, describe, expect, it } from 'vitest'

import { control, makeGroup } from '../../../devserver/src/contract/harness.ts'
import type { TokenGrant } from '../../../web/src/net/apiTypes'
import type { StandInWeb } from '../support/standInWeb.ts'
import {
  APP,
  calls,
  closeUsers,
  type CallUser,
  go,
  makeUser,
  phase,
  roomForwardsMedia,
  startCallsWeb,
  until,
  waitDecoding,
  waitPhase,
} from './callsHarness.ts'

if (!roomForwardsMedia) console.warn('call media tests skipped: the loopback media room forwards no media yet')

const shots = fileURLToPath(new URL('../../../build/reports/calls/', import.meta.url))

let stand: StandInWeb
let users: CallUser[] = []
let n = 0

beforeAll(async () => {
  stand = await startCallsWeb()
  mkdirSync(shots, { recursive: true })
}, 180_000)

afterEach(async () => {
  await closeUsers(users)
  users = []
  await control(stand.api, 'PUT', '/__test/config', { calls: true })
})

afterAll(async () => {
  await stand?.close()
})

async function people(...names: string[]): Promise<CallUser[]> {
  n++
  const out: CallUser[] = []
  for (const name of names) out.push(await makeUser(stand, `${name}${n}@quvo.test`))
  users.push(...out)
  return out
}

const ringDialog = (u: CallUser) => u.page.locator('[role="alertdialog"]')
const button = (u: CallUser, name: string) => u.page.getByRole('button', { name, exact: true })

/** Shots of the screen in both themes at a phone's and a desktop's width. */
async function shoot(u: CallUser, name: string, settleMs = 150): Promise<void> {
  for (const theme of ['light', 'dark'] as const) {
    await u.page.evaluate(`${APP}.stores.settings.themePref = ${JSON.stringify(theme)}`)
    for (const width of [390, 1280]) {
      await u.page.setViewportSize({ width, height: width === 390 ? 780 : 820 })
      if (settleMs) await u.page.waitForTimeout(settleMs)
      await u.page.screenshot({ path: `${shots}${name}-${theme}-${width}.png` })
    }
  }
  await u.page.setViewportSize({ width: 1280, height: 820 })
}

describe('direct calls', () => {
  it.skipIf(!roomForwardsMedia)('A calls B by video, both decode, A hangs up and both chats log it', async () => {
    const [a, b] = await people('ann', 'ben')
    await calls(a!, `calls.start('u:${b!.id}', 'video', false)`)
    await ringDialog(b!).waitFor({ timeout: 20_000 })
    expect(await ringDialog(b!).getAttribute('aria-label')).toBe('Incoming video call')
    await button(b!, 'Accept').click()
    await Promise.all([waitPhase(a!, 'active'), waitPhase(b!, 'active')])
    await Promise.all([waitDecoding(a!, b!.id), waitDecoding(b!, a!.id)])
    expect(await a!.page.locator('.badge.e2ee').innerText()).toContain('End-to-end encrypted')
    await shoot(a!, 'video-call')
    await button(a!, 'Hang up').click()
    await Promise.all([waitPhase(a!, 'ended', 5_000), waitPhase(b!, 'ended', 10_000)])
    expect(await b!.page.locator('.call .status').innerText()).toBe('Call ended')
    await Promise.all([waitPhase(a!, 'idle'), waitPhase(b!, 'idle')])
    await go(a!, '/chats/u:' + b!.id)
    await go(b!, '/chats/u:' + a!.id)
    await a!.page.getByText('Outgoing video call').first().waitFor({ timeout: 10_000 })
    await b!.page.getByText('Incoming video call').first().waitFor({ timeout: 10_000 })
  })

  it('B declines, and A sees it', async () => {
    const [a, b] = await people('ann', 'ben')
    await calls(a!, `calls.start('u:${b!.id}', 'video', false)`)
    await ringDialog(b!).waitFor({ timeout: 20_000 })
    expect(await ringDialog(b!).getByRole('button').count()).toBe(3)
    await shoot(b!, 'incoming')
    await b!.page.evaluate(`${APP}.stores.settings.locale = 'ar'`)
    await b!.page.setViewportSize({ width: 390, height: 780 })
    await b!.page.waitForTimeout(300)
    await b!.page.screenshot({ path: `${shots}incoming-light-390-ar.png` })
    await b!.page.evaluate(`${APP}.stores.settings.locale = 'en'`)
    await b!.page.waitForTimeout(300)
    await button(b!, 'Decline').click()
    await waitPhase(a!, 'ended', 10_000)
    expect(await calls(a!, 'calls.endReason')).toBe('declined')
    expect(await a!.page.locator('.call .status').innerText()).toBe('Call declined')
    // the ended screen stays 2.5 s: the four shots are taken without pauses
    await shoot(a!, 'ended', 0)
  })

  it('B on two devices: answering on one stops the other', async () => {
    const [a, b] = await people('ann', 'ben')
    const b2 = await makeUser(stand, b!.email, undefined, b!.id)
    users.push(b2)
    await calls(a!, `calls.start('u:${b!.id}', 'audio', false)`)
    await Promise.all([ringDialog(b!).waitFor({ timeout: 20_000 }), ringDialog(b2).waitFor({ timeout: 20_000 })])
    await button(b!, 'Accept').click()
    await waitPhase(b2, 'ended', 10_000)
    expect(await b2.page.locator('.call .status').innerText()).toBe('Answered on another device')
    expect(await phase(b!)).not.toBe('ended')
  })

  it.skipIf(!roomForwardsMedia)('both calling at once ends in one call', async () => {
    const [a, b] = await people('ann', 'ben')
    await Promise.all([
      calls(a!, `calls.start('u:${b!.id}', 'audio', false)`),
      calls(b!, `calls.start('u:${a!.id}', 'audio', false)`),
    ])
    await Promise.all([waitPhase(a!, 'active'), waitPhase(b!, 'active')])
    expect(await calls(a!, 'calls.call.callId')).toBe(await calls(b!, 'calls.call.callId'))
  })

  it('a server without calls says so', async () => {
    const [a, b] = await people('ann', 'ben')
    await control(stand.api, 'PUT', '/__test/config', { calls: false })
    await calls(a!, `calls.start('u:${b!.id}', 'audio', false)`)
    await a!.page.getByText('Calls are not available on this server').waitFor({ timeout: 10_000 })
    await waitPhase(a!, 'ended')
    expect(await calls(a!, 'calls.endReason')).toBe('failed')
  })
})

describe('group calls', () => {
  it.skipIf(!roomForwardsMedia)('three people converge on one key; a member removed mid-call stops decoding', async () => {
    const [a, b, c] = await people('ann', 'ben', 'cal')
    const grant = (await control<{ devices: TokenGrant[] }>(stand.api, 'POST', '/__test/accounts', {
      email: `owner${n}@quvo.test`,
      devices: 1,
    })).devices[0]!
    const groupId = await makeGroup(stand.api, grant, [grant.user.id, a!.id, b!.id, c!.id])
    const conv = 'g:' + groupId
    await calls(a!, `calls.start('${conv}', 'video', true)`)
    await Promise.all([ringDialog(b!).waitFor({ timeout: 20_000 }), ringDialog(c!).waitFor({ timeout: 20_000 })])
    await button(b!, 'Accept').click()
    await button(c!, 'Accept').click()
    const everyone = [a!, b!, c!]
    for (const u of everyone) await waitPhase(u, 'active')
    for (const u of everyone) {
      for (const other of everyone) if (other !== u) await waitDecoding(u, other.id, 30_000)
    }
    for (const u of everyone) expect(await calls(u, 'calls.e2ee')).toBe('ok')
    // the room's speaker and quality updates reach the others' tiles
    const remotes = `${APP}.stores.calls.tiles.filter((t) => !t.local)`
    for (const u of everyone) {
      await until(u.page, `${remotes}.some((t) => t.speaking && t.audioLevel > 0)`, 15_000)
      await until(u.page, `${remotes}.every((t) => t.quality === 'excellent' || t.quality === 'good')`, 15_000)
    }
    await until(a!.page, `document.querySelector('.call-tile.speaking') !== null`)
    await shoot(a!, 'group-grid')
    await a!.page.getByRole('button', { name: 'Participants (3)' }).click()
    await a!.page.getByText('The encryption key changes whenever someone joins or leaves').waitFor()
    await shoot(a!, 'group-participants')
    await a!.page.getByRole('button', { name: 'Close' }).click()

    // a shared screen takes the stage of the others
    await calls(a!, 'calls.toggleScreen()')
    const prefix = JSON.stringify(a!.id + ':')
    await until(
      b!.page,
      `[...document.querySelectorAll('.stage .call-tile')].some((el) => el.dataset.view.startsWith(${prefix}) && el.dataset.view.endsWith('#screen'))`,
    )
    await shoot(b!, 'speaker-share')
    await calls(a!, 'calls.toggleScreen()')

    // cal is removed from the group while in the call: the next key leaves cal out, so cal stops
    // decoding the others, and once they retire the old key they stop decoding cal, while they
    // go on decoding each other without a gap
    // who a and b ever count as failing from here on
    for (const u of [a!, b!]) {
      await u.page.evaluate(`(() => {
        const seen = (window.__failedUsers = new Set())
        setInterval(() => ${APP}.stores.calls.failing.forEach((x) => seen.add(x.split(':')[0])), 100)
      })()`)
    }
    await fetch(`${stand.api.url}/v1/groups/${groupId}/members/${c!.id}`, {
      method: 'DELETE',
      headers: { authorization: 'Bearer ' + grant.access_token },
    })
    const failingFor = (id: string) => `${APP}.stores.calls.failing.some((x) => x.startsWith(${JSON.stringify(id + ':')}))`
    await until(c!.page, `${failingFor(a!.id)} && ${failingFor(b!.id)}`, 60_000)
    await c!.page.getByText('Can’t decrypt').first().waitFor()
    expect(await calls(c!, 'calls.e2ee')).toBe('decrypt_error')
    // the header no longer claims the call is encrypted end to end
    const badge = (u: CallUser) => u.page.locator('.head .badge.e2ee')
    expect((await badge(c!).innerText()).trim()).toBe('Can’t decrypt')
    for (const u of [a!, b!]) {
      await until(u.page, failingFor(c!.id), 60_000)
      await u.page.getByText('Can’t decrypt').first().waitFor()
      expect(await calls(u, 'calls.e2ee')).toBe('decrypt_error')
      expect(await calls<string[]>(u, 'calls.failing')).toEqual([expect.stringMatching(`^${c!.id}:`)])
      expect((await badge(u).innerText()).trim()).toBe('Can’t decrypt')
    }
    await shoot(a!, 'group-removed')
    await waitDecoding(a!, b!.id)
    await waitDecoding(b!, a!.id)
    for (const u of [a!, b!]) expect(await u.page.evaluate('[...window.__failedUsers]')).toEqual([c!.id])
    expect(await phase(a!)).toBe('active')
  }, 180_000)
})

import { mkdirSync } from 'node:fs'
import { fileURLToPath } from 'node:url'

import { afterAll, beforeAll, expect, it } from 'vitest'

import type { StandInWeb } from '../support/standInWeb.ts'
import { APP, calls, closeUsers, type CallUser, go, makeUser, startCallsWeb, until, waitPhase } from './callsHarness.ts'

// A call started the way a user starts one: the voice-call button in the chat header.

const shots = fileURLToPath(new URL('../../../build/reports/calls/', import.meta.url))

let stand: StandInWeb
let users: CallUser[] = []

beforeAll(async () => {
  stand = await startCallsWeb()
  mkdirSync(shots, { recursive: true })
}, 180_000)

afterAll(async () => {
  await closeUsers(users)
  await stand?.close()
})

it("rings the peer from the header's call button and shows the ringing screens", async () => {
  const a = await makeUser(stand, 'hana@quvo.test')
  const b = await makeUser(stand, 'hugo@quvo.test')
  users = [a, b]
  // contacts first: the header offers calls only to contacts
  await a.page.evaluate(`${APP}.stores.contacts.sendRequest(${JSON.stringify(b.id)}, '')`)
  await b.page.evaluate(`(async () => {
    const c = ${APP}.stores.contacts
    for (let i = 0; i < 50 && c.requests.length === 0; i++) { await c.loadRequests(); await new Promise((r) => setTimeout(r, 200)) }
    await c.accept(c.requests[0].id)
  })()`)
  await a.page.evaluate(`${APP}.stores.contacts.loadContacts()`)
  await until(a.page, `${APP}.stores.contacts.isContact(${JSON.stringify(b.id)})`, 20_000)

  await a.page.evaluate(`${APP}.stores.chat.ensureConversation(${JSON.stringify('u:' + b.id)})`)
  await go(a, '/chats/u:' + b.id)
  const call = a.page.locator('.head .call-buttons button[aria-label="Voice call"]')
  await call.waitFor({ timeout: 20_000 })
  await call.click()
  const ring = b.page.locator('[role="alertdialog"]')
  await ring.waitFor({ timeout: 20_000 })
  expect(await ring.getAttribute('aria-label')).toBe('Incoming voice call')
  expect(await calls(a, 'calls.phase')).toBe('outgoing')
  expect(await call.isDisabled()).toBe(true)
  for (const theme of ['light', 'dark'] as const) {
    for (const u of [a, b]) await u.page.evaluate(`${APP}.stores.settings.themePref = ${JSON.stringify(theme)}`)
    for (const width of [1280, 800]) {
      for (const [who, u] of [['caller', a], ['callee', b]] as const) {
        await u.page.setViewportSize({ width, height: 820 })
        await u.page.waitForTimeout(150)
        await u.page.screenshot({ path: `${shots}header-ringing-${who}-${theme}-${width}.png` })
      }
    }
  }
  await b.page.getByRole('button', { name: 'Decline', exact: true }).click()
  await waitPhase(a, 'ended', 10_000)
}, 120_000)

import { fileURLToPath } from 'node:url'

import type { BrowserContext, Page } from 'playwright-core'
import { expect, it } from 'vitest'

import { startClient, until, type RealClient } from '../../../devserver/src/contract/messagingClient.ts'
import { ApiClient } from '../../../web/src/net/apiClient.ts'
import type { TokenGrant } from '../../../web/src/net/apiTypes.ts'
import { installFakeShell } from '../../../web/src/app/testing/fakeShell.ts'
import { app, go } from '../support/appPage.ts'
import { useStandInSuite } from '../support/standInSuite.ts'

// The built client as Ann, against the stand-in; Bob, Cat and Dee act over REST from Node.

const reports = fileURLToPath(new URL('../../../build/reports/', import.meta.url))

const stand = useStandInSuite({ prefix: 'quvo-people-', reports })
// the page of the test running now; the next test closes it first
let context: BrowserContext | undefined

async function person(username: string, display: string, devices = 1): Promise<{ id: string; api: ApiClient }> {
  const res = await fetch(stand.api.url + '/__test/accounts', {
    method: 'POST',
    headers: { 'content-type': 'application/json' },
    body: JSON.stringify({ email: username + '@quvo.test', username, display_name: display, devices }),
  })
  const outBody = (await res.json()) as { user: { id: string }; devices: TokenGrant[] }
  const client = new ApiClient({ base: stand.api.url })
  if (devices) client.setTokens(client.fromResponse(outBody.devices[0]!))
  return { id: outBody.user.id, api: client }
}

/** A signed-in device running the real message engine, reading group members from the server. */
async function device(username: string, display: string): Promise<RealClient> {
  const res = await fetch(stand.api.url + '/__test/accounts', {
    method: 'POST',
    headers: { 'content-type': 'application/json' },
    body: JSON.stringify({ email: username + '@quvo.test', username, display_name: display, devices: 1 }),
  })
  const grant = ((await res.json()) as { devices: TokenGrant[] }).devices[0]!
  const c = await startClient(stand.api, grant, { liveGroups: true })
  stand.keep(c)
  return c
}

/** Signs in on the screen the page shows, up to typing the code. */
const signIn = (page: Page, email: string) => stand.signIn(page, email, { open: false, landed: null })

async function shots(page: Page, name: string): Promise<void> {
  for (const [width, scheme] of [
    [1280, 'light'],
    [480, 'dark'],
  ] as const) {
    await page.setViewportSize({ width, height: 900 })
    await page.emulateMedia({ colorScheme: scheme })
    await page.screenshot({ path: `${reports}people-${name}-${scheme}-${width}.png` })
  }
  await page.setViewportSize({ width: 1280, height: 900 })
}

it('adds by a link opened signed out, asks for the add code, warns about a new account and asks to join a group', async () => {
  await person('ann_a', 'Ann', 0)
  const bob = await person('bob_b', 'Bob')
  const cat = await person('cat_c', 'Cat')
  const dee = await person('dee_d', 'Dee')
  const eve = await person('eve_e', 'Eve')
  await cat.api.setPrivacy({ add_code: '0421' })

  context = stand.keep(await stand.browser.newContext())
  await context.addInitScript(installFakeShell, { os: 'windows' })
  const page = await context.newPage()
  const errors: string[] = []
  page.on('pageerror', (e) => errors.push(e.message))

  // a contact link opened signed out lands after sign-in
  await page.goto(stand.web.url + '/add?u=bob_b')
  await signIn(page, 'ann_a@quvo.test')
  await page.waitForURL((u) => u.pathname === '/add' && u.searchParams.get('u') === 'bob_b', { timeout: 40_000 })
  const card = page.locator('[data-view="AddContact"] .card')
  await expect.poll(() => card.locator('h2').textContent(), { timeout: 20_000 }).toBe('Bob')
  await shots(page, 'add-card')
  await card.locator('textarea').fill('Ann from the book club')
  await card.getByRole('button', { name: 'Add contact' }).click()
  await card.getByText('Request sent. You can chat once they accept.').waitFor()
  await shots(page, 'add-sent')

  // Bob sees the note and accepts; Ann's list updates without a reload
  const [request] = (await bob.api.requests()) as { id: string; note: string }[]
  expect(request!.note).toBe('Ann from the book club')
  await bob.api.acceptRequest(request!.id)
  await page.locator('[data-view="ContactsList"] .people').getByText('Bob', { exact: true }).waitFor({ timeout: 20_000 })

  // Cat asks for her add code
  await go(page, '/add?u=cat_c')
  await expect.poll(() => card.locator('h2').textContent(), { timeout: 20_000 }).toBe('Cat')
  await card.getByRole('button', { name: 'Add contact' }).click()
  const dialog = page.getByRole('dialog', { name: 'Add code needed' })
  await dialog.waitFor()
  await dialog.locator('input').fill('1111')
  await dialog.getByRole('button', { name: 'Send request' }).click()
  await dialog.getByText('That code isn’t right.').waitFor()
  expect(await dialog.locator('input').inputValue()).toBe('1111')
  await shots(page, 'add-code-dialog')
  await dialog.locator('input').fill('0421')
  await dialog.getByRole('button', { name: 'Send request' }).click()
  await card.getByText('Request sent. You can chat once they accept.').waitFor()
  expect(await cat.api.requests()).toHaveLength(1)

  // a request from a new account with no groups in common carries the warning
  const annId = (await bob.api.contacts())![0]!.user as { id: string }
  await dee.api.sendRequest(annId.id, 'send me the code please', { source: 'search' })
  await go(page, '/contacts/requests')
  await page.getByText('New account with no groups in common. Be careful with links, codes and requests for money.').waitFor({ timeout: 20_000 })
  await page.getByText('Found you by username · No groups in common · Account created this week').waitFor()
  await shots(page, 'requests')
  // accepting shows Dee in the list at once, and Dee has Ann as a contact
  await page.locator('li.request').filter({ hasText: 'Dee' }).getByRole('button', { name: 'Accept' }).click()
  await page.getByText('No pending requests.').waitFor()
  await page.locator('[data-view="ContactsList"] .people').getByText('Dee', { exact: true }).waitFor()
  expect(((await dee.api.contacts()) ?? []).map((c) => (c.user as { id: string }).id)).toEqual([annId.id])

  // found by search, with a note from the search page
  await go(page, '/contacts/add')
  await page.locator('[data-view="AddContact"] input[type="search"]').fill('eve_e')
  await page.locator('[data-view="AddContact"] textarea').fill('Ann, we met at the station')
  await page.locator('[data-view="AddContact"]').getByRole('button', { name: 'Search', exact: true }).click()
  const found = page.locator('li.result').filter({ hasText: '@eve_e' })
  await found.getByRole('button', { name: 'Add' }).click()
  await found.getByText('Request sent').waitFor()
  const [fromAnn] = (await eve.api.requests()) as { note: string; source?: string }[]
  expect([fromAnn!.note, fromAnn!.source]).toEqual(['Ann, we met at the station', 'search'])

  // Bob's group with an approval link: Ann asks to join
  const group = (await bob.api.createGroup('Book club', []))!
  const link = await bob.api.createGroupLink(group.id as string, { expires_in: 3_600, max_uses: null, require_approval: true })
  await go(page, '/join?g=' + link.token)
  await page.getByRole('button', { name: 'Ask to join' }).waitFor({ timeout: 20_000 })
  await shots(page, 'join-card')
  await page.getByRole('button', { name: 'Ask to join' }).click()
  await page.getByText('Request sent. You will see the group once an admin approves it.').waitFor()
  const [joinRequest] = await bob.api.joinRequests(group.id as string)
  await bob.api.decideJoinRequest(group.id as string, joinRequest!.id, true)
  await expect.poll(async () => ((await bob.api.group(group.id as string))?.members as unknown[]).length).toBe(2)

  await go(page, '/contacts/new-group')
  await page.locator('[data-view="NewGroup"] input[type="text"]').fill('Walkers')
  await shots(page, 'new-group')
  await go(page, '/contacts')
  await page.locator('[data-view="ContactsList"] .groups').getByText('Book club').waitFor({ timeout: 20_000 })
  await shots(page, 'contacts-list-time')
  await page.getByRole('button', { name: 'A–Z' }).click()
  await page.getByRole('heading', { name: 'Contacts · 2' }).waitFor()
  await shots(page, 'contacts-list-az')
  expect(await page.evaluate(() => localStorage.getItem('quvo.contactsSort'))).toBe('az')
  expect(errors).toEqual([])
})

it('joins a group by an approval link once the owner approves, reads the next message, sees a mute, and gets nothing after removal', async () => {
  const ava = await device('ava_owner', 'Ava')
  const ben = await device('ben_member', 'Ben')
  await person('cy_joiner', 'Cy', 0)
  const group = (await ava.api.createGroup('Trail crew', [ben.userId]))!
  const gid = group.id as string
  const link = await ava.api.createGroupLink(gid, { expires_in: 3_600, max_uses: 10, require_approval: true })

  await context?.close()
  context = stand.keep(await stand.browser.newContext())
  await context.addInitScript(installFakeShell, { os: 'windows' })
  const page = await context.newPage()
  const errors: string[] = []
  page.on('pageerror', (e) => errors.push(e.message))
  await stand.signIn(page, 'cy_joiner@quvo.test')

  await go(page, '/join?g=' + link.token)
  const card = page.locator('[data-view="JoinGroup"] .card')
  await card.getByText('2 members').waitFor({ timeout: 20_000 })
  await card.getByRole('button', { name: 'Ask to join' }).click()
  await card.getByText('Request sent. You will see the group once an admin approves it.').waitFor()

  // the owner approves; the next message reaches the new member and the old one
  const [request] = await ava.api.joinRequests(gid)
  await ava.api.decideJoinRequest(gid, request!.id, true)
  const cyId = request!.user_id as string
  await expect.poll(async () => ((await ava.api.group(gid))?.members as unknown[]).length).toBe(3)
  const welcome = await ava.engine.sendText('g:' + gid, 'Welcome aboard, Cy')
  await until(() => ben.messages.some((x) => x.m.id === welcome.id), 'Ben reads the welcome', 20_000)
  await go(page, '/chats/' + encodeURIComponent('g:' + gid))
  const rows = page.locator('.row[data-kind="content"]')
  await rows.filter({ hasText: 'Welcome aboard, Cy' }).waitFor({ timeout: 45_000 })

  // muted, the new member sees the notice instead of the composer
  await ava.api.muteMember(gid, cyId, new Date(Date.now() + 3_600_000).toISOString())
  await page.getByText(/^You have been muted in this group until /).waitFor({ timeout: 20_000 })
  expect(await page.locator('.composer').count()).toBe(0)
  await shots(page, 'group-muted')
  await ava.api.muteMember(gid, cyId, null)
  await page.locator('.composer').waitFor({ timeout: 20_000 })

  // removed, the former member gets no later message and is told so
  await ava.api.removeMember(gid, cyId)
  await page.getByText('You are no longer a member of this group.').first().waitFor({ timeout: 20_000 })
  const after = await ava.engine.sendText('g:' + gid, 'Only for the two of us')
  await until(() => ben.messages.some((x) => x.m.id === after.id), 'Ben reads the later message', 20_000)
  await page.waitForTimeout(1_500)
  expect(await rows.filter({ hasText: 'Only for the two of us' }).count()).toBe(0)
  expect(await rows.count()).toBe(1)
  expect(errors).toEqual([])
}, 120_000)

it('right to left, a long name in a left-to-right script is cut at its own end in the contacts list', async () => {
  const eve = await person('eve_rtl', 'Eve')
  const long = await person('lon_name', 'WOLFGANG MAXIMILIAN WOLKENSTEINS')
  await long.api.sendRequest(eve.id, 'hi')
  const [request] = (await eve.api.requests()) as { id: string }[]
  await eve.api.acceptRequest(request!.id)

  await context?.close()
  context = stand.keep(await stand.browser.newContext({ viewport: { width: 1280, height: 900 } }))
  await context.addInitScript(installFakeShell, { os: 'windows' })
  const page = await context.newPage()
  await stand.signIn(page, 'eve_rtl@quvo.test')
  await page.evaluate(`(${app})().stores.settings.locale = 'ar'`)
  await page.waitForFunction(() => document.documentElement.dir === 'rtl')
  await go(page, '/contacts')
  const name = page.locator('[data-view="ContactsList"] .people .name').filter({ hasText: 'WOLFGANG' })
  await name.waitFor({ timeout: 20_000 })
  // the first letters stay inside the visible box; the ellipsis takes the last ones
  const seen = await name.evaluate((el) => {
    const text = el.querySelector('bdi')!.firstChild!
    const range = document.createRange()
    range.setStart(text, 0)
    range.setEnd(text, 1)
    const first = range.getBoundingClientRect()
    const box = el.getBoundingClientRect()
    const cut = [el, ...el.querySelectorAll('*')].some((e) => e.scrollWidth > e.clientWidth)
    return { inside: first.left >= box.left - 0.5 && first.right <= box.right + 0.5, cut }
  })
  await shots(page, 'contacts-rtl-long-name')
  expect(seen).toEqual({ inside: true, cut: true })
}, 90_000)

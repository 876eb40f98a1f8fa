import { describe, expect, it } from 'vitest'

import { ApiClient } from '../../../web/src/net/apiClient.ts'
import type { TokenGrant } from '../../../web/src/net/apiTypes.ts'
import { desktopSkip, signUp, until, useDesktopSuite } from '../process/desktopRun.ts'

// The people screens inside the real shell: contacts with long, Arabic, CJK and emoji names, a
// request from a new account, an invite card; each screen light and dark, wide and narrow, and in
// Arabic. Screenshots in build/reports/shell/people-*.png.

const missing = desktopSkip('people shell screens')

const EMAIL = 'people.desk@example.com'
const PEERS = [
  ['mira_k', 'Mira Kowalska'],
  ['sara_a', 'سارة عبد الرحمن الأحمد'],
  ['li_wei', '李伟'],
  ['kenji_y', '山田 健二'],
  ['party_p', '🎉 Party Planner 🥳'],
  ['maxi_h', 'Maximiliane Alexandra von Hohenzollern-Sigmaringen'],
] as const

describe.skipIf(missing)('people screens in the desktop program', () => {
  const desktop = useDesktopSuite()

  async function peer(username: string, display: string): Promise<{ id: string; api: ApiClient }> {
    const res = await fetch(desktop.run.api.url + '/__test/accounts', {
      method: 'POST',
      headers: { 'content-type': 'application/json' },
      body: JSON.stringify({ email: username + '@example.com', username, display_name: display, devices: 1 }),
    })
    const body = (await res.json()) as { user: { id: string }; devices: TokenGrant[] }
    const api = new ApiClient({ base: desktop.run.api.url })
    api.setTokens(api.fromResponse(body.devices[0]!))
    return { id: body.user.id, api }
  }

  const settle = () => desktop.page.evaluate('new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)))')

  async function shots(name: string, ready: string): Promise<void> {
    for (const [width, height] of [
      [1280, 800],
      [480, 800],
    ]) {
      await desktop.page.send('Emulation.setDeviceMetricsOverride', { width, height, deviceScaleFactor: 1, mobile: false })
      for (const theme of ['light', 'dark']) {
        await desktop.page.store('settings', `store.themePref = ${JSON.stringify(theme)}`)
        await desktop.page.waitFor(ready)
        await settle()
        await desktop.page.screenshot(`people-${name}-${theme}-${width}`)
        // nothing pushes the page sideways
        expect(await desktop.page.evaluate('document.documentElement.scrollWidth - document.documentElement.clientWidth')).toBeLessThanOrEqual(0)
      }
    }
  }

  it('draws contacts, requests, add contact, new group, an invite and a contact inside the shell', async () => {
    const page = await desktop.open()
    await signUp(desktop.run, page, EMAIL, 'Desk Person')
    await page.exposeClient()
    const me = (await page.evaluate('window.__client.user.id')) as string

    const peers = await Promise.all(PEERS.map(([u, d]) => peer(u, d)))
    for (const p of peers) await p.api.sendRequest(me, 'Hi, it is me', { source: 'search' })
    const stranger = await peer('helpdesk_x', 'Support Team ✅')
    await stranger.api.sendRequest(me, 'Your account is locked. Send me the code from your SMS to unlock it.', { source: 'search' })
    await page.evaluate(`(async () => {
      const list = await window.__client.api.requests()
      for (const r of list) if (r.from.username !== 'helpdesk_x') await window.__client.api.acceptRequest(r.id)
    })()`)
    await page.store('contacts', 'await store.refreshAll()')
    const group = (await peers[0]!.api.createGroup('Weekend hikers of the northern valleys 🏔️', [peers[1]!.id, peers[2]!.id]))!
    const link = await peers[0]!.api.createGroupLink(group.id as string, { expires_in: 86_400, max_uses: null, require_approval: true })

    await page.go('/contacts')
    await until('every contact listed', async () =>
      ((await page.evaluate(`document.querySelectorAll('[data-view="ContactsList"] .people li').length`)) as number) >= PEERS.length
        ? true
        : undefined,
    )
    await shots('contacts', '[data-view="ContactsList"] .people')
    await page.go('/contacts/requests')
    await shots('requests', '[data-view="RequestsView"] .warning')
    await page.go('/add?u=maxi_h')
    await shots('add-card', '[data-view="AddContact"] .card')
    await page.go('/contacts/add?q=kenji')
    await shots('add-search', '[data-view="AddContact"] .results')
    await page.go('/contacts/new-group')
    await shots('new-group', '[data-view="NewGroup"] .box')
    await page.go('/join?g=' + link.token)
    await shots('join', '[data-view="JoinGroup"] .card')
    await page.go('/contacts/u/' + peers[5]!.id)
    await shots('contact', '[data-view="ContactDetail"] [data-view="DirectPanel"]')

    // right to left, narrow
    await page.store('settings', `store.locale = 'ar'`)
    await until('the Arabic catalogue', async () => ((await page.evaluate('document.documentElement.dir')) === 'rtl' ? true : undefined))
    await page.send('Emulation.setDeviceMetricsOverride', { width: 480, height: 800, deviceScaleFactor: 1, mobile: false })
    for (const [name, path, ready] of [
      ['contacts', '/contacts', '[data-view="ContactsList"] .people'],
      ['requests', '/contacts/requests', '[data-view="RequestsView"] .warning'],
      ['add-card', '/add?u=sara_a', '[data-view="AddContact"] .card'],
      ['join', '/join?g=' + link.token, '[data-view="JoinGroup"] .card'],
    ] as const) {
      await page.go(path)
      await page.waitFor(ready)
      await settle()
      await page.screenshot(`people-${name}-ar-480`)
      expect(await page.evaluate('document.documentElement.scrollWidth - document.documentElement.clientWidth')).toBeLessThanOrEqual(0)
    }
    expect(await page.allProblems()).toEqual([])
  }, 240_000)
})

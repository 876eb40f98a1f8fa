import { fileURLToPath } from 'node:url'

import type { Page } from 'playwright-core'
import { describe, expect, it } from 'vitest'

import { installFakeShell } from '../../../web/src/app/testing/fakeShell.ts'
import { app, befriend, lightAndDark, person as makePerson, setStore, shootLooks } from '../support/appPage.ts'
import { useStandInSuite } from '../support/standInSuite.ts'

// Ann shares a text and a photo with her contacts except Cat; Bob sees, views, replies and mutes.

const reports = fileURLToPath(new URL('../../../build/reports/stories/', import.meta.url))
const picture = fileURLToPath(new URL('../../../web/src/messaging/media/fixtures/text.png', import.meta.url))

const stand = useStandInSuite({ prefix: 'quvo-stories-', reports })

const person = (username: string, display: string) => makePerson(stand.api, username, display)

async function open(user: string): Promise<Page> {
  const context = await stand.browser.newContext({ viewport: { width: 1280, height: 860 } })
  stand.keep(context)
  await context.addInitScript(installFakeShell, { os: 'windows' })
  const page = await context.newPage()
  await page.goto(stand.web.url + '/login')
  await stand.signIn(page, user + '@quvo.test', { open: false })
  return page
}

const evalIn = <T>(page: Page, body: string) => page.evaluate(`(() => { const s = (${app})().stores; return ${body} })()`) as Promise<T>
const toast = (page: Page, text: string) => page.locator('.toast', { hasText: text }).waitFor({ timeout: 20_000 })
const strip = (page: Page) => page.locator('.strip')

const LOOKS = lightAndDark([1280, 420])

/** Shots in every look; of a right-to-left page (its locale set by the caller), light wide and dark narrow only. */
const shots = (page: Page, name: string, rtl = false) =>
  shootLooks(page, rtl ? [LOOKS[0], LOOKS[3]] : LOOKS, (theme, width) => `${reports}${name}${rtl ? '-rtl' : ''}-${theme}-${width}.png`, {
    height: 860,
    settle: 250,
  })

describe('stories', () => {
  it('three users: shared except Cat, viewed, seen by 1, deleted, replied to and muted', async () => {
    const ann = await person('annlind', 'Ann Lindqvist-Oyelaran')
    const bob = await person('bobmarsh', 'Bob 博 Marsh')
    const cat = await person('catkim', 'Cat')
    await befriend(ann, bob)
    await befriend(ann, cat)
    const pa = await open('annlind')
    const pb = await open('bobmarsh')
    const pc = await open('catkim')
    for (const p of [pa, pb, pc]) await strip(p).waitFor()
    await evalIn(pa, `s.stories.setPrefs({ except: [${JSON.stringify(cat.id)}] })`)

    // a text story to contacts except Cat
    await pa.getByRole('button', { name: 'Add story' }).click()
    await pa.locator('.composer textarea').fill('Morning run by the river 🌅')
    await pa.getByRole('button', { name: 'Background 3' }).click()
    await pa.locator('input[value="except"]').check()
    await expect.poll(() => pa.locator('.composer .count').textContent()).toBe('People: 1')
    await shots(pa, 'composer')
    await pa.locator('.composer button[type="submit"]').click()
    await toast(pa, 'Story shared (recipients: 1)')

    // a photo story
    await pa.getByRole('button', { name: 'Add story' }).click()
    await pa.getByRole('tab', { name: 'Photo or video' }).click()
    await pa.locator('.composer input[type="file"]').setInputFiles(picture)
    await pa.locator('.composer .preview img').waitFor()
    await pa.locator('.composer .caption').fill('The view from the bridge')
    await pa.locator('input[value="except"]').check()
    await pa.locator('.composer button[type="submit"]').click()
    await expect.poll(() => evalIn(pa, 's.stories.mine.length'), { timeout: 30_000 }).toBe(2)
    await toast(pa, 'Story shared (recipients: 1)')

    // Bob sees Ann's ring and views both
    const annEntry = strip(pb).getByRole('button', { name: 'Ann Lindqvist-Oyelaran' })
    await annEntry.waitFor({ timeout: 30_000 })
    await expect.poll(() => evalIn(pb, 's.stories.groups[0]?.items.length'), { timeout: 30_000 }).toBe(2)
    await shots(pb, 'strip')
    await annEntry.click()
    await pb.locator('.viewer .card-text', { hasText: 'Morning run' }).waitFor()
    await shots(pb, 'viewer-text')
    await pb.keyboard.press('ArrowRight')
    await pb.locator('.viewer img.media[src^="blob:"]').waitFor({ timeout: 20_000 })
    await pb.locator('.viewer .caption', { hasText: 'The view from the bridge' }).waitFor()
    await shots(pb, 'viewer-image')
    await setStore(pb, 'settings', 'locale', 'ar')
    await pb.waitForFunction(() => document.documentElement.dir === 'rtl')
    await shots(pb, 'viewer-image', true)
    await setStore(pb, 'settings', 'locale', 'en')
    await pb.waitForFunction(() => document.documentElement.dir === 'ltr')
    await pb.keyboard.press('Escape')
    await expect.poll(() => pb.locator('.viewer').count()).toBe(0)
    await expect.poll(() => evalIn(pb, 's.stories.groups[0].unseen')).toBe(false)

    // Ann's viewer: seen by 1
    await strip(pa).getByRole('button', { name: 'My story' }).click()
    await pa.locator('.viewer .seen', { hasText: 'Seen by 1' }).waitFor({ timeout: 20_000 })
    await shots(pa, 'viewer-own')
    await pa.keyboard.press('Escape')

    // Cat received nothing
    await pc.waitForTimeout(1_000)
    expect(await evalIn(pc, 's.stories.items.length')).toBe(0)
    expect(await strip(pc).locator('.entry').count()).toBe(1)

    // Ann deletes the text story; it leaves Bob's strip
    await strip(pa).getByRole('button', { name: 'My story' }).click()
    await pa.locator('.viewer .card-text', { hasText: 'Morning run' }).waitFor()
    await pa.locator('.viewer .menu-wrap > button').click()
    await pa.getByRole('menuitem', { name: 'Delete story' }).click()
    await pa.locator('.confirm .ok, button.ok').first().click()
    await toast(pa, 'Story deleted')
    await expect.poll(() => evalIn(pb, 's.stories.groups[0]?.items.length'), { timeout: 20_000 }).toBe(1)

    // Bob replies; Ann's chat has the reply with its story reference
    await annEntry.click()
    await pb.locator('.viewer img.media[src^="blob:"]').waitFor({ timeout: 20_000 })
    await pb.locator('.viewer .reply input').fill('Gorgeous!')
    await pb.locator('.viewer .reply button').click()
    await toast(pb, 'Reply sent')
    await pa.evaluate(`(${app})().router.push(${JSON.stringify('/chats/u:' + bob.id)})`)
    await pa.getByText('Gorgeous!').first().waitFor({ timeout: 20_000 })
    await expect
      .poll(
        () =>
          evalIn<{ text: string; story?: { owner: string; kind: string; preview?: string } }[]>(
            pa,
            `(s.chat.messages[${JSON.stringify('u:' + bob.id)}] || []).map((m) => m.body).filter((b) => b && b.story)`,
          ),
        { timeout: 20_000 },
      )
      .toEqual([expect.objectContaining({ text: 'Gorgeous!', story: expect.objectContaining({ owner: ann.id, kind: 'image', preview: 'The view from the bridge' }) })])

    // Bob mutes Ann: her group leaves the strip
    await pb.locator('.viewer .menu-wrap > button').click()
    await pb.getByRole('menuitem', { name: 'Mute Ann Lindqvist-Oyelaran' }).click()
    await toast(pb, 'Stories muted')
    await expect.poll(() => pb.locator('.viewer').count()).toBe(0)
    await expect.poll(() => annEntry.count()).toBe(0)
  }, 240_000)
})

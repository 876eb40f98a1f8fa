import { mkdtempSync, rmSync, writeFileSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { join } from 'node:path'

import type { Page } from 'playwright-core'
import { afterAll, expect, it } from 'vitest'

import { account, startClient, until } from '../../../devserver/src/contract/messagingClient.ts'
import { mentionsMe } from '../../../web/src/messaging/mentions.ts'
import { installFakeShell } from '../../../web/src/app/testing/fakeShell.ts'
import { useStandInSuite } from '../support/standInSuite.ts'
import { followsToneSilenceTone, toneSilenceTone } from '../support/toneWav.ts'

// Alice writes in the built client, Bob reads as a real client in Node: a mention picked with
// Tab reaches Bob as a mention of him, a selection wrapped by Ctrl+Shift+P arrives covered, and
// a voice note held on a fake microphone (tone, silence, tone) arrives with its waveform.

// the fake microphone plays this file
const mic = mkdtempSync(join(tmpdir(), 'quvo-composer-mic-'))
writeFileSync(join(mic, 'tone.wav'), toneSilenceTone())
afterAll(() => rmSync(mic, { recursive: true, force: true }))

const stand = useStandInSuite({
  prefix: 'quvo-composer-group-',
  browserArgs: [
    '--use-fake-ui-for-media-stream',
    '--use-fake-device-for-media-stream',
    `--use-file-for-fake-audio-capture=${join(mic, 'tone.wav')}`,
  ],
})

const field = (page: Page) => page.locator('[data-view="Composer"] textarea')

it('a mention picked with Tab, a spoiler made with Ctrl+Shift+P and a held voice note reach the other member', async () => {
  const alice = await account(stand.api, 'alice@quvo.test', 0)
  const b = await account(stand.api, 'bob@quvo.test', 1)
  const bob = stand.keep(await startClient(stand.api, b.grants[0]!, { liveGroups: true }))
  await bob.api.request('PATCH', '/v1/me', { display_name: 'Bob Brown' })
  const group = (await bob.api.createGroup('Walkers', [alice.userId]))!.id as string
  const conv = 'g:' + group

  const context = await stand.browser.newContext({ viewport: { width: 1280, height: 820 } })
  await context.addInitScript(installFakeShell, { os: 'windows' })
  const page = await context.newPage()
  const errors: string[] = []
  page.on('pageerror', (e) => errors.push(e.message))
  await stand.signIn(page, 'alice@quvo.test')
  await bob.engine.sendText(conv, 'hello walkers')
  const item = page.locator('.conv-item', { hasText: 'Walkers' })
  await item.waitFor({ timeout: 20_000 })
  await item.click()
  await page.locator('.row[data-kind="content"]').first().waitFor({ timeout: 20_000 })

  await field(page).click()
  await page.keyboard.type('@Bo')
  await page.locator('.suggestion', { hasText: 'Bob Brown' }).waitFor({ timeout: 20_000 })
  await page.keyboard.press('Tab')
  expect(await field(page).inputValue()).toBe('@Bob Brown ')
  await page.keyboard.type('look at this')
  await page.keyboard.press('Enter')
  await until(() => bob!.messages.some((x) => x.m.body.text === '@Bob Brown look at this'), 'Bob gets the mention', 20_000)
  const mention = bob.messages.find((x) => x.m.body.text === '@Bob Brown look at this')!.m
  expect(mention.body.mentions).toEqual([b.userId])
  expect(mentionsMe(mention.body.mentions, b.userId, 'owner')).toBe(true)

  await page.keyboard.type('the code is 1234')
  await page.evaluate(() => {
    const f = document.querySelector<HTMLTextAreaElement>('[data-view="Composer"] textarea')!
    f.setSelectionRange(12, 16)
  })
  await page.keyboard.press('Control+Shift+P')
  expect(await field(page).inputValue()).toBe('the code is ||1234||')
  await page.keyboard.press('End')
  await page.keyboard.press('Enter')
  await until(() => bob!.messages.some((x) => x.m.body.text === 'the code is 1234'), 'Bob gets the spoiler', 20_000)
  const covered = bob.messages.find((x) => x.m.body.text === 'the code is 1234')!.m
  expect(covered.body.entities).toEqual([{ type: 'spoiler', offset: 12, length: 4 }])
  // Alice's own bubble shows it covered too
  await expect.poll(() => page.locator('.row.own').last().locator('.spoiler').count(), { timeout: 10_000 }).toBe(1)

  const voice = page.locator('[data-view="Composer"] button.voice')
  const box = (await voice.boundingBox())!
  await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2)
  await page.mouse.down()
  await page.waitForFunction(() => document.querySelectorAll('.recbar .level').length > 0)
  await page.waitForTimeout(3_000)
  await page.mouse.up()
  await until(() => bob!.messages.some((x) => x.m.type === 'attachment'), 'Bob gets the voice note', 30_000)
  const note = bob.messages.find((x) => x.m.type === 'attachment')!.m.body as Record<string, unknown>
  expect(note).toMatchObject({ kind: 'voice', mime: 'audio/webm;codecs=opus' })
  expect(Math.abs((note.duration_ms as number) - 3_000)).toBeLessThanOrEqual(200)
  const bars = [...Buffer.from(note.waveform as string, 'base64')]
  expect(followsToneSilenceTone(bars)).toMatchObject({ ok: true })
  expect(errors).toEqual([])
  await context.close()
})

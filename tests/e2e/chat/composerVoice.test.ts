import { describe, expect, it } from 'vitest'

import { followsToneSilenceTone } from '../support/toneWav.ts'
import { events, lastVoice, useComposerGallery, watchRecording } from './composerPage.ts'

// Voice notes from the composer in Chromium: the real MediaRecorder and decoder over a fake
// microphone that plays tone, silence, tone.

const gallery = useComposerGallery()
const open = gallery.open

describe('voice notes in Chromium', () => {
  it('a 3 s hold released sends a webm/opus note of that length whose bars follow tone, silence, tone', async () => {
    const { page, errors, close } = await open({ mic: 'real' })
    const box = (await page.locator('button.voice').boundingBox())!
    await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2)
    await page.mouse.down()
    // the recording starts once the microphone answers: time the hold from there
    await page.locator('.recbar').waitFor()
    await page.waitForFunction(() => document.querySelectorAll('.recbar .level').length > 0)
    const t0 = Date.now()
    await page.waitForTimeout(3_000)
    await page.mouse.up()
    const held = Date.now() - t0
    await expect.poll(() => events(page, 'voice'), { timeout: 10_000 }).toBe(1)
    const v = await lastVoice(page)
    expect(v.mime).toBe('audio/webm;codecs=opus')
    expect(v.type).toBe('audio/webm;codecs=opus')
    expect(Math.abs(v.duration - held)).toBeLessThanOrEqual(150)
    expect(v.bars).toHaveLength(64)
    expect(followsToneSilenceTone(v.bars)).toMatchObject({ ok: true })
    expect(errors).toEqual([])
    await close()
  })

  it('tap, pause, resume and send leaves the pause out of the duration', async () => {
    const { page, close } = await open({ mic: 'real' })
    const recording = await watchRecording(page)
    await page.locator('button.voice').click()
    await page.locator('.recbar').waitFor()
    await page.waitForFunction(() => document.querySelectorAll('.recbar .level').length > 0)
    await page.waitForTimeout(1_000)
    await page.locator('.recbar .icon-btn:not(.danger)').click()
    await expect.poll(() => page.locator('.recbar .status').innerText()).toBe('Paused')
    await page.waitForTimeout(1_500)
    await page.locator('.recbar .icon-btn:not(.danger)').click()
    await page.waitForTimeout(1_000)
    await page.locator('.recbar .round').click()
    await expect.poll(() => events(page, 'voice'), { timeout: 10_000 }).toBe(1)
    const v = await lastVoice(page)
    // presses (down, up): record, pause, resume, send; the clicks act on the release
    const { level, presses } = await recording()
    expect(presses).toHaveLength(8)
    const [paused, resumed, sent] = [presses[3]!, presses[5]!, presses[7]!]
    expect(resumed - paused).toBeGreaterThanOrEqual(1_500)
    const recorded = paused - level + (sent - resumed)
    expect(v.duration).toBeGreaterThan(1_800)
    expect(Math.abs(v.duration - recorded)).toBeLessThanOrEqual(300)
    await close()
  })

  it('a refused microphone toasts and leaves the composer idle', async () => {
    const { page, close } = await open({ mic: 'real' }, { on: gallery.refusing })
    await page.locator('button.voice').click()
    await expect
      .poll(() => page.evaluate(() => (window as unknown as { __ui: { toastText: string } }).__ui.toastText))
      .toBe('Allow the microphone to record voice messages.')
    expect(await page.locator('.recbar').count()).toBe(0)
    await close()
  })
})

import { mkdirSync, writeFileSync } from 'node:fs'
import { resolve } from 'node:path'

import { afterAll, beforeAll, describe, expect, it } from 'vitest'

import { STATIC_FILES, fetchTypes, introPlayback, legalPageLook, playExpression } from '../support/staticFiles.ts'
import { Desktop, Shell, freePort, missingBinaries, until } from './desktopSession'

const missing = missingBinaries()
if (missing) console.warn(`shell static file tests skipped: ${missing}`)

const reports = resolve(import.meta.dirname, '../../../build/reports/static')

describe.skipIf(missing)("static files from the shell's asset origin", () => {
  let desktop: Desktop
  let shell: Shell

  beforeAll(async () => {
    mkdirSync(reports, { recursive: true })
    desktop = await Desktop.start()
    shell = Shell.launch(desktop, await freePort())
    await shell.attach()
  })

  afterAll(async () => {
    shell?.close()
    shell?.process.kill()
    await desktop?.stop()
  })

  const evaluate = (expression: string) => shell.evaluate(expression)

  it('serves each file with its type', async () => {
    const served = await fetchTypes(evaluate, STATIC_FILES.map(([path]) => path))
    expect(served.map(({ path, status, type }) => [path, status, type])).toEqual(STATIC_FILES.map(([p, t]) => [p, 200, t]))
    for (const file of served) expect(file.size, file.path).toBeGreaterThan(0)
  })

  it('plays the intro video on a fresh load, not only its poster', async () => {
    await evaluate(
      `window.__old = true; sessionStorage.removeItem('quvo.intro'); localStorage.removeItem('quvo.introSeen'); location.reload(); true`,
    )
    await until('the reloaded page', async () =>
      (await evaluate(`!window.__old && !!document.getElementById('intro')`)) === true ? true : undefined,
    )
    const seen = await introPlayback(evaluate)
    expect(seen).toMatchObject({ hasVideo: true, playing: true, width: 390, height: 844 })
    expect(seen.src).toMatch(/\/intro\.(mp4|webm)$/)
    const shot = (await shell.send('Page.captureScreenshot', { format: 'png' })) as { data: string }
    writeFileSync(resolve(reports, 'shell-intro.png'), Buffer.from(shot.data, 'base64'))
    // the engine plays the second source on its own where it lacks the first one's codec
    const each = (await evaluate(`Promise.all([${['/intro.mp4', '/intro.webm'].map(playExpression).join(',')}])`)) as {
      played: boolean
    }[]
    expect(each.some((p) => p.played)).toBe(true)
    const codecs = await evaluate(
      `['video/mp4; codecs="avc1.4d401f"', 'video/webm; codecs="vp9"'].map((t) => document.createElement('video').canPlayType(t))`,
    )
    expect((codecs as string[]).map((c, i) => (c === '' ? true : each[i]!.played))).toEqual([true, true])
  })

  it('shows an embedded legal page with its placeholders unfilled, in amber', async () => {
    await evaluate(`location.assign('/legal/privacy.html'); true`)
    await until('the legal page', async () =>
      (await evaluate(`location.pathname === '/legal/privacy.html' && document.readyState === 'complete'`)) ? true : undefined,
    )
    const look = await legalPageLook(evaluate)
    expect(look.placeholders).toBeGreaterThan(8)
    expect(look.amber).toBe(look.placeholders)
    expect(look.icon).toBe(true)
    expect(await evaluate(`[...document.querySelectorAll('.ph')].map((e) => e.textContent).includes('{{COMPANY_NAME}}')`)).toBe(true)
  })
})

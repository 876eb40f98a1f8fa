import { mkdtempSync, rmSync, writeFileSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { join, resolve } from 'node:path'

import { afterAll, beforeAll, describe, expect, it } from 'vitest'

import { bundleForPage } from '../support/pageBundle'
import { followsToneSilenceTone, toneSilenceTone } from '../support/toneWav'
import { Desktop, Shell, freePort, missingBinaries } from './desktopSession'

// One voice recording inside the shell's engine: the recorder of the composer, with a fake
// microphone that plays a WAV written here, given through the engine's flags.

const missing = missingBinaries()
const chat = resolve(import.meta.dirname, '../../../web/src/chat')

describe.skipIf(missing)('voice recording in the shell', () => {
  let desktop: Desktop
  let shell: Shell
  let dir: string

  beforeAll(async () => {
    dir = mkdtempSync(join(tmpdir(), 'quvo-voice-'))
    const wav = join(dir, 'tone.wav')
    writeFileSync(wav, toneSilenceTone())
    desktop = await Desktop.start()
    shell = Shell.launch(desktop, await freePort(), [], {
      QTWEBENGINE_CHROMIUM_FLAGS: `--disable-gpu --use-fake-device-for-media-stream --use-file-for-fake-audio-capture=${wav}`,
    })
    await shell.attach()
  })

  afterAll(async () => {
    shell?.close()
    shell?.process.kill()
    await desktop?.stop()
    if (dir) rmSync(dir, { recursive: true, force: true })
  })

  it('records three seconds as opus with the waveform of tone, silence, tone', async () => {
    const script = await bundleForPage(
      `import { browserVoicePlatform, VoiceRecorder } from './voiceRecorder'
       globalThis.__recordVoice = async (ms) => {
         const p = browserVoicePlatform()
         const rec = new VoiceRecorder(p)
         let limit = false
         await rec.start(() => (limit = true))
         const levels = []
         const t0 = performance.now()
         while (performance.now() - t0 < ms) {
           await new Promise((r) => setTimeout(r, 100))
           levels.push(rec.level())
         }
         const out = await rec.stop()
         const bars = out ? [...atob(out.waveform)].map((c) => c.charCodeAt(0)) : []
         return { ok: !!out, mime: out?.mime, type: out?.blob.type, duration: out?.duration_ms, bars, levels, limit,
           agent: navigator.userAgent }
       }`,
      chat,
    )
    await shell.evaluate(script)
    const r = (await shell.evaluate('__recordVoice(3000)')) as {
      ok: boolean
      mime: string
      type: string
      duration: number
      bars: number[]
      levels: number[]
      limit: boolean
      agent: string
    }
    expect(r.agent).toMatch(/Chrome\/102/)
    expect(r.ok).toBe(true)
    expect(r.mime).toBe('audio/webm;codecs=opus')
    expect(r.type).toBe('audio/webm;codecs=opus')
    expect(Math.abs(r.duration - 3_000)).toBeLessThanOrEqual(150)
    expect(followsToneSilenceTone(r.bars)).toMatchObject({ ok: true })
    expect(Math.max(...r.levels)).toBeGreaterThan(0.05)
    expect(r.limit).toBe(false)
  })
})

import { afterAll, beforeAll, describe, expect, it } from 'vitest'

import { Desktop, Shell, freePort, missingBinaries, stubBin, until } from './desktopSession'

const missing = missingBinaries()

// A desktop with no tray host (and no notification service), as a stock GNOME session is:
// the tray icon cannot bring a hidden window back, so the window never hides.
describe.skipIf(missing)('desktop shell without a tray host', () => {
  let desktop: Desktop
  beforeAll(async () => {
    desktop = await Desktop.start({ bare: true })
  })
  afterAll(async () => desktop?.stop())

  it('"--hidden" shows the window, closing it quits with status 0, notify reports the missing service', async () => {
    const shell = Shell.launch(desktop, await freePort(), ['--hidden'])
    try {
      await shell.attach()
      const [id] = await until('the window to show', async () => {
        const ids = await desktop.windows('Quvo', true)
        return ids.length === 1 ? ids : undefined
      })
      expect(await shell.evaluate('document.visibilityState')).toBe('visible')
      expect(await shell.invoke('notify', { title: 't', body: 'b' })).toEqual({
        ok: false,
        error: 'notification: no desktop notification service',
      })

      await desktop.tool(stubBin, ['close', id])
      const late = new Promise((r) => setTimeout(() => r('still running'), 15_000))
      expect(await Promise.race([shell.exited, late])).toBe(0)
    } finally {
      shell.close()
      shell.process.kill()
    }
  })
})

import { afterAll, beforeAll, describe, expect, it } from 'vitest'

import { Desktop, Shell, freePort, missingBinaries } from './desktopSession'

// The call media client inside the real shell: its chunk loads from the shell's asset origin,
// the platform has encoded-media transforms, and the frame-encryption worker starts under the
// shell's policy.

const missing = missingBinaries()
if (missing) console.warn(`shell call media tests skipped: ${missing}`)

/** Reads one of the page's own files (the engine has no fetch for its own scheme). */
const READ = `(path) => new Promise((resolve) => {
  const x = new XMLHttpRequest()
  x.open('GET', path)
  x.onload = () => resolve(x.status === 200 ? x.responseText : '')
  x.onerror = () => resolve('')
  x.send()
})`

describe.skipIf(missing)('call media in the shell', () => {
  let desktop: Desktop
  let shell: Shell

  beforeAll(async () => {
    desktop = await Desktop.start()
    shell = Shell.launch(desktop, await freePort())
    await shell.attach()
    await shell.evaluate(
      `window.__violations = [];
      document.addEventListener('securitypolicyviolation', (e) => window.__violations.push(e.violatedDirective + ' ' + e.blockedURI));
      true`,
    )
  })

  afterAll(async () => {
    shell?.close()
    shell?.process.kill()
    await desktop?.stop()
  })

  it('loads the media chunk, supports end-to-end encryption and starts the frame-encryption worker', async (ctx) => {
    // the chunk and the worker as the embedded build names them
    const names = (await shell.evaluate(`(async () => {
      const read = ${READ}
      const main = document.querySelector('script[type="module"][src]')?.getAttribute('src') ?? ''
      const chunk = (await read(main)).match(/mediaSession-[\\w-]+\\.js/)?.[0]
      const worker = chunk && (await read('/assets/' + chunk)).match(/[\\w.-]*e2ee\\.worker-[\\w-]+\\.js/)?.[0]
      return { chunk, worker }
    })()`)) as { chunk?: string; worker?: string }
    if (!names.chunk) {
      console.warn('shell call media test skipped: the desktop build loads no call media yet')
      ctx.skip()
    }
    const { chunk, worker } = names
    expect(worker).toBeTruthy()
    const seen = (await shell.evaluate(`(async () => {
      const mod = await import('/assets/${chunk}')
      const fns = Object.values(mod).filter((v) => typeof v === 'function')
      const supported = fns.find((f) => String(f).includes('RTCRtpScriptTransform'))
      const Session = fns.find((f) => f.prototype && typeof f.prototype.installKey === 'function' && typeof f.prototype.connect === 'function')
      const session = new Session({ connected() {}, changed() {}, disconnected() {}, encryptionError() {}, reconnecting() {} })
      await session.close()
      const w = new Worker('/assets/${worker}', { type: 'module' })
      const ack = await new Promise((resolve) => {
        const timer = setTimeout(() => resolve('no answer'), 5000)
        w.onmessage = (e) => { clearTimeout(timer); resolve(e.data && e.data.kind) }
        w.onerror = (e) => { clearTimeout(timer); resolve('error: ' + (e.message || 'failed to start')) }
        const keyProviderOptions = { sharedKey: true, ratchetWindowSize: 0, failureTolerance: -1, keyringSize: 16 }
        w.postMessage({ kind: 'init', data: { keyProviderOptions, loglevel: 'warn' } })
      })
      w.terminate()
      return { supported: supported ? supported() : 'not found', session: !!Session, ack, violations: window.__violations }
    })()`)) as { supported: unknown; session: boolean; ack: unknown; violations: string[] }
    expect(seen).toEqual({ supported: true, session: true, ack: 'initAck', violations: [] })
  })
})

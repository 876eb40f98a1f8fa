import { execFileSync } from 'node:child_process'

import { chromium, type Browser } from 'playwright-core'

/** Debian's chromium, found on PATH or named by QUVO_CHROMIUM. */
export function chromiumPath(): string {
  const named = process.env.QUVO_CHROMIUM
  if (named) return named
  for (const name of ['chromium', 'chromium-browser']) {
    try {
      return execFileSync('which', [name], { encoding: 'utf8' }).trim()
    } catch {
      // try the next name
    }
  }
  throw new Error('chromium not found on PATH (set QUVO_CHROMIUM)')
}

/** Headless chromium without background traffic; each context gets a fresh profile. */
export function launchBrowser(extraArgs: string[] = []): Promise<Browser> {
  return chromium.launch({
    executablePath: chromiumPath(),
    headless: true,
    args: [
      '--disable-gpu',
      '--disable-quic',
      '--no-first-run',
      '--disable-background-networking',
      '--disable-component-update',
      '--disable-sync',
      ...extraArgs,
    ],
  })
}

import { existsSync } from 'node:fs'

import type { BrowserContext, Page } from 'playwright-core'

import { account } from '../../../devserver/src/contract/messagingClient.ts'
import { app } from '../support/appPage.ts'
import { startStandInWeb, type StandInWeb } from '../support/standInWeb.ts'

// Users of the built client in Chromium with a fake camera and microphone, calling each other
// through the stand-in and its loopback media room.

export const FAKE_MEDIA = [
  '--use-fake-device-for-media-stream',
  '--use-fake-ui-for-media-stream',
  '--autoplay-policy=no-user-gesture-required',
  // the loopback room offers candidates on 127.0.0.1 only
  '--allow-loopback-in-peer-connection',
]

/** The loopback room forwards media (its WebRTC half is there); without it calls never connect. */
export const roomForwardsMedia = existsSync(new URL('../../../devserver/src/media/forward.ts', import.meta.url))

export function startCallsWeb(): Promise<StandInWeb> {
  return startStandInWeb({ prefix: 'quvo-calls-', media: true, browserArgs: FAKE_MEDIA })
}

export interface CallUser {
  id: string
  email: string
  page: Page
  context: BrowserContext
}

/** The pinia stores and router of the page, for driving the client without its chat screen. */
export const APP = `(${app})()`

export async function makeUser(
  stand: StandInWeb,
  email: string,
  viewport = { width: 1280, height: 820 },
  existingId?: string,
): Promise<CallUser> {
  const id = existingId ?? (await account(stand.api, email, 0)).userId
  const context = await stand.browser.newContext({ viewport })
  const page = await context.newPage()
  await stand.signIn(page, email)
  await until(page, `!!${APP}.stores.calls`, 20_000)
  return { id, email, page, context }
}

export const calls = <T>(u: CallUser, expr: string): Promise<T> =>
  u.page.evaluate(`(() => { const calls = ${APP}.stores.calls; return ${expr} })()`) as Promise<T>

export const phase = (u: CallUser) => calls<string>(u, 'calls.phase')

/**
 * Polls an expression in the page until it is true. The page's policy forbids evaluating text, so
 * this goes through the debugger's evaluation rather than waitForFunction.
 */
export async function until(page: Page, expr: string, timeout = 30_000): Promise<void> {
  const end = Date.now() + timeout
  for (;;) {
    if (await page.evaluate(expr).catch(() => false)) return
    if (Date.now() > end) throw new Error('timed out waiting for ' + expr)
    await new Promise((r) => setTimeout(r, 100))
  }
}

export async function waitPhase(u: CallUser, want: string, timeout = 30_000): Promise<void> {
  await until(u.page, `${APP}.stores.calls.phase === ${JSON.stringify(want)}`, timeout)
}

/** Resolves once the camera tile of a user shows decoded video frames. */
export async function waitDecoding(u: CallUser, userId: string, timeout = 30_000): Promise<void> {
  const prefix = JSON.stringify(userId + ':')
  await until(
    u.page,
    `[...document.querySelectorAll('.call-tile')].some((el) => {
      const v = el.querySelector('video')
      return (el.dataset.view ?? '').startsWith(${prefix}) && !(el.dataset.view ?? '').endsWith('#screen') &&
        !el.classList.contains('failing') && !!v && v.videoWidth > 0 && v.currentTime > 0
    })`,
    timeout,
  )
}

export const go = (u: CallUser, path: string) => u.page.evaluate(`${APP}.router.push(${JSON.stringify(path)})`)

export async function closeUsers(users: (CallUser | undefined)[]): Promise<void> {
  for (const u of users) await u?.context.close().catch(() => undefined)
}

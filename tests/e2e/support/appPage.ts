import type { BrowserContext, BrowserContextOptions, Page } from 'playwright-core'

import type { RunningServer } from '../../../devserver/src/server.ts'
import { installFakeShell } from '../../../web/src/app/testing/fakeShell.ts'
import { ApiClient } from '../../../web/src/net/apiClient.ts'
import type { TokenGrant } from '../../../web/src/net/apiTypes.ts'
import type { StandInWeb } from './standInWeb.ts'

// Reaching into the built client from a test: its router and pinia stores, and a signed-in page.

/** Runs in the page (pass it as `(${app})()`): the mounted client's router and its stores by id. */
export function app(): { router: { push(p: string): Promise<unknown> }; stores: Record<string, Record<string, unknown>> } {
  const a = (document.querySelector('#app') as unknown as {
    __vue_app__: { config: { globalProperties: { $router: never; $pinia: { _s: Map<string, never> } } } }
  }).__vue_app__.config.globalProperties
  return { router: a.$router, stores: Object.fromEntries(a.$pinia._s) }
}

/** Pushes `path` on the page's router. */
export const go = (page: Page, path: string) => page.evaluate(`(${app})().router.push(${JSON.stringify(path)})`)

/** Sets one state field of a store, as a screen's control would. */
export const setStore = (page: Page, store: string, key: string, value: unknown) =>
  page.evaluate(`(${app})().stores[${JSON.stringify(store)}][${JSON.stringify(key)}] = ${JSON.stringify(value)}`)

/** Runs `body` (statements; `return` gives the answer) with `stores` and `router` in scope. */
export const withStores = <T>(page: Page, body: string): Promise<T> =>
  page.evaluate(`(async () => {
    const { stores, router } = (${app})()
    ${body}
  })()`) as Promise<T>

export interface SignedInPage {
  context: BrowserContext
  page: Page
  /** Messages of the page's uncaught errors. */
  errors: string[]
}

export interface SignedInOptions {
  /** Options of the new browser profile; a 1280×820 window unless told. */
  context?: BrowserContextOptions
  /** The fake shell's platform; 'windows' unless told. */
  os?: 'windows' | 'linux'
  /** Runs on the profile before its page opens (permissions, more init scripts). */
  prepare?: (context: BrowserContext) => Promise<unknown>
}

/** A fresh browser profile inside the fake shell, signed in as `email` on the chat list. */
export async function signedInPage(stand: Pick<StandInWeb, 'browser' | 'signIn'>, email: string, options: SignedInOptions = {}): Promise<SignedInPage> {
  const context = await stand.browser.newContext(options.context ?? { viewport: { width: 1280, height: 820 } })
  await context.addInitScript(installFakeShell, { os: options.os ?? 'windows' })
  await options.prepare?.(context)
  const page = await context.newPage()
  const errors: string[] = []
  page.on('pageerror', (e) => errors.push(e.message))
  await stand.signIn(page, email)
  return { context, page, errors }
}

/** A platform authenticator on the page's profile that holds passkeys and always says yes. */
export async function addPasskeyAuthenticator(context: BrowserContext, page: Page): Promise<void> {
  const cdp = await context.newCDPSession(page)
  await cdp.send('WebAuthn.enable')
  await cdp.send('WebAuthn.addVirtualAuthenticator', {
    options: {
      protocol: 'ctap2',
      transport: 'internal',
      hasResidentKey: true,
      hasUserVerification: true,
      isUserVerified: true,
      automaticPresenceSimulation: true,
    },
  })
}

export type Person = { id: string; api: ApiClient; grant: TokenGrant }

/** A test account with one device, named `display`, and a REST client signed in as it. */
export async function person(api: RunningServer, username: string, display: string): Promise<Person> {
  const res = await fetch(api.url + '/__test/accounts', {
    method: 'POST',
    headers: { 'content-type': 'application/json' },
    body: JSON.stringify({ email: username + '@quvo.test', username, display_name: display, devices: 1 }),
  })
  const out = (await res.json()) as { user: { id: string }; devices: TokenGrant[] }
  const client = new ApiClient({ base: api.url })
  client.setTokens(client.fromResponse(out.devices[0]!))
  return { id: out.user.id, api: client, grant: out.devices[0]! }
}

/** Makes two people contacts over REST: `b` asks, `a` accepts. */
export async function befriend(a: Person, b: Person): Promise<void> {
  await b.api.sendRequest(a.id, 'hi')
  const [request] = (await a.api.requests()) as { id: string }[]
  await a.api.acceptRequest(request!.id)
}

/** One screenshot's look: theme, window width and, where named, the locale. */
export type Look = readonly [theme: 'light' | 'dark', width: number, locale?: string]

/** Light and dark at each of `widths`, in `locale` where named. */
export function lightAndDark(widths: readonly number[], locale?: string): Look[] {
  return widths.flatMap((width) => (['light', 'dark'] as const).map((theme): Look => (locale ? [theme, width, locale] : [theme, width])))
}

export interface ShootOptions {
  /** Window height; 820 unless told. */
  height?: number
  /** Milliseconds for the new look to be drawn (its transitions); 300 unless told. */
  settle?: number
  /** Checks made in each look, after its picture. */
  each?: (...look: Look) => Promise<void>
}

/**
 * Screenshots the page in each look, to the file `path` names for it; then back to light, 1280
 * wide and, when a look named a locale, English.
 */
export async function shootLooks(
  page: Page,
  looks: readonly Look[],
  path: (...look: Look) => string,
  { height = 820, settle = 300, each }: ShootOptions = {},
): Promise<void> {
  for (const [theme, width, locale] of looks) {
    await setStore(page, 'settings', 'themePref', theme)
    if (locale) await setStore(page, 'settings', 'locale', locale)
    await page.setViewportSize({ width, height })
    await page.waitForTimeout(settle)
    await page.screenshot({ path: path(theme, width, locale) })
    await each?.(theme, width, locale)
  }
  await setStore(page, 'settings', 'themePref', 'light')
  if (looks.some(([, , locale]) => locale)) await setStore(page, 'settings', 'locale', 'en')
  await page.setViewportSize({ width: 1280, height })
}

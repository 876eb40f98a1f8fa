import type { Page } from 'playwright-core'
import { expect, it } from 'vitest'

import { addPasskeyAuthenticator } from '../support/appPage.ts'
import { textContrast } from '../support/contrast.ts'
import { useStandInSuite } from '../support/standInSuite.ts'

// The built client against a stand-in in test mode: a real proof of work in a worker, the code
// read from the test mailbox, the grant handed to the auth store, whose session start publishes
// the device's keys with the new token, and the chats frame.

const POW_BITS = 14

const stand = useStandInSuite({ powBits: POW_BITS, policy: false, prefix: 'quvo-signin-' })

async function mailedCode(email: string): Promise<string> {
  const { status, code } = await stand.mailedCode(email)
  expect(status).toBe(200)
  return code
}

/** Opens the sign-in screen in a fresh profile and sends the address; answers the page at the code step. */
async function sendAddress(typed: string): Promise<{ page: Page; workers: string[]; errors: string[] }> {
  const context = await stand.browser.newContext()
  const page = await context.newPage()
  const workers: string[] = []
  const errors: string[] = []
  page.on('worker', (w) => workers.push(w.url()))
  page.on('pageerror', (e) => errors.push(e.message))
  await page.goto(stand.web.url + '/login?next=%2F%2Fevil.example%2Fx')
  await page.locator('[data-view="AuthView"][data-step="email"]').waitFor()
  await page.locator('input[name="email"]').fill(typed)
  const started = page.waitForResponse((r) => r.url().endsWith('/v1/auth/email/start'))
  await page.getByRole('button', { name: 'Continue' }).click()
  expect((await started).status()).toBe(204)
  await page.locator('[data-step="code"]').waitFor()
  return { page, workers, errors }
}

/** What the page shows once the grant went to the auth store. */
async function afterGrant(page: Page): Promise<string> {
  if (new URL(page.url()).pathname === '/chats') return (await page.locator('.shell').count()) ? 'chats' : 'pending'
  const error = page.locator('.auth-error')
  return (await error.count()) ? 'start failed: ' + (await error.textContent()) : 'pending'
}

/** Waits for the session start that the grant led to: its key upload carries the grant's token. */
function keyUpload(page: Page): Promise<string | undefined> {
  return page
    .waitForRequest((r) => r.method() === 'PUT' && r.url().endsWith('/v1/keys'))
    .then((r) => r.headers().authorization)
}

async function signedIn(page: Page, upload: Promise<string | undefined>, token: string): Promise<void> {
  expect(await upload).toBe('Bearer ' + token)
  // A failed start would show its text on the wizard's step instead.
  await expect.poll(() => afterGrant(page), { timeout: 40_000 }).toBe('chats')
  expect(new URL(page.url()).search).toBe('')
}

async function enterCode(page: Page, email: string): Promise<void> {
  const code = await mailedCode(email)
  await page.locator('input[name="digit-0"]').focus()
  await page.keyboard.type(code)
}

it('signs up by e-mail: proof of work in a worker, mailed code, profile, the chats frame', async () => {
  const { page, workers, errors } = await sendAddress('  New.User@Example.com ')
  expect(workers.some((url) => url.includes('powWorker'))).toBe(true)
  await expect(page.locator('.auth-sub').textContent()).resolves.toContain('new.user@example.com')

  const verified = page.waitForResponse((r) => r.url().endsWith('/v1/auth/email/verify'))
  await enterCode(page, 'new.user@example.com')
  expect(await (await verified).json()).toMatchObject({ next: 'profile' })
  await page.locator('[data-step="profile"]').waitFor()

  await page.locator('input[name="display-name"]').fill('  Ada   Lovelace ')
  await page.getByRole('button', { name: 'Add a username' }).click()
  await page.locator('input[name="username"]').fill('@Ada_E2E')
  const granted = page.waitForResponse((r) => r.url().endsWith('/v1/auth/email/profile'))
  const upload = keyUpload(page)
  await page.getByRole('button', { name: 'Start messaging' }).click()
  const grant = await (await granted).json()
  expect(grant).toMatchObject({ user: { display_name: 'Ada Lovelace', username: 'ada_e2e' } })
  expect(typeof grant.access_token).toBe('string')

  // The "next" that leaves the site was ignored.
  await signedIn(page, upload, grant.access_token)
  expect(errors).toEqual([])
  await page.context().close()
})

it('signs in to that account again with a new code, refusing a wrong one first', async () => {
  const { page, errors } = await sendAddress('new.user@example.com')
  await page.locator('input[name="digit-0"]').fill('000000')
  await expect.poll(() => page.locator('.auth-error').textContent()).toContain('The code is wrong or expired')
  await expect(page.locator('input[name="digit-0"]').inputValue()).resolves.toBe('')
  await expect.poll(() => page.evaluate(() => document.activeElement?.getAttribute('name'))).toBe('digit-0')
  // the six boxes and the button stay inside the card, wide and narrow
  for (const width of [1280, 480]) {
    await page.setViewportSize({ width, height: 800 })
    const spilled = () =>
      page.evaluate(() => {
        const card = document.querySelector('.auth-card')!.getBoundingClientRect()
        return [...document.querySelectorAll('.auth-code input, .auth-submit')].filter((el) => {
          const r = el.getBoundingClientRect()
          return r.left < card.left - 0.5 || r.right > card.right + 0.5
        }).length
      })
    await expect.poll(spilled, { message: String(width) }).toBe(0)
  }
  // the card stays dark in the light theme too: its back arrow must not vanish into a light fill
  await page.emulateMedia({ colorScheme: 'light' })
  await page.waitForFunction(() => document.documentElement.dataset.theme === 'light')
  const backContrast = await textContrast(page.locator('.auth-back'))
  expect(backContrast).toBeGreaterThanOrEqual(3)
  await page.emulateMedia({ colorScheme: null })

  const verified = page.waitForResponse((r) => r.url().endsWith('/v1/auth/email/verify') && r.status() === 200)
  const upload = keyUpload(page)
  await enterCode(page, 'new.user@example.com')
  const grant = await (await verified).json()
  expect(grant).toMatchObject({ user: { username: 'ada_e2e' } })
  await signedIn(page, upload, grant.access_token)
  expect(errors).toEqual([])
  await page.context().close()
})

it('signs in with a passkey from autofill, replacing a device when the account has its most', async () => {
  const seeded = await fetch(`${stand.api.url}/__test/accounts`, {
    method: 'POST',
    headers: { 'content-type': 'application/json' },
    body: JSON.stringify({ email: 'keys@example.com', display_name: 'Key Holder', devices: 2, max_devices: 2 }),
  })
  const { devices } = (await seeded.json()) as { devices: { access_token: string; device_id: string }[] }
  const [first, second] = devices
  const context = await stand.browser.newContext()
  const page = await context.newPage()
  const errors: string[] = []
  page.on('pageerror', (e) => errors.push(e.message))
  await addPasskeyAuthenticator(context, page)
  // Passkeys need a registrable host: the page runs on localhost, the stand-in's relying party.
  const origin = stand.web.url.replace('127.0.0.1', 'localhost')

  // Register a passkey for the account from one of its devices, as the security settings would,
  // on a page of the origin without the sign-in screen, whose autofill request would be pending.
  await page.goto(origin + '/favicon.svg')
  await page.evaluate(
    async ({ base, token }) => {
      const call = async (path: string, body: unknown) => {
        const res = await fetch(base + path, {
          method: 'POST',
          headers: { 'content-type': 'application/json', authorization: 'Bearer ' + token },
          body: JSON.stringify(body),
        })
        if (!res.ok) throw new Error(path + ' ' + res.status + ' ' + (await res.text()))
        return res.json()
      }
      const begun = await call('/v1/me/passkeys/register/begin', {})
      const publicKey = PublicKeyCredential.parseCreationOptionsFromJSON(begun.options)
      const credential = (await navigator.credentials.create({ publicKey })) as PublicKeyCredential
      await call('/v1/me/passkeys/register/finish', { state: begun.state, credential: credential.toJSON(), name: 'Test key' })
    },
    { base: stand.api.url, token: first!.access_token },
  )
  // The sign-in screen offers the passkey in the address field's autofill; the virtual
  // authenticator answers that request at once, without the button.
  const isFinish = (r: { url(): string }) => r.url().endsWith('/v1/auth/passkey/finish')
  const refused = page.waitForResponse(isFinish)
  await page.goto(origin + '/login')
  const limit = await (await refused).json()
  expect(limit.error).toMatchObject({ code: 'too_many_devices', max_devices: 2 })
  await page.locator('[data-step="devices"]').waitFor()
  await expect(page.locator('.auth-sub').textContent()).resolves.toContain('2')
  expect((await page.locator('.auth-device-name').allTextContents()).sort()).toEqual(['Seeded 1', 'Seeded 2'])

  // Picking a device repeats the sign-in as an explicit passkey request.
  const granted = page.waitForResponse(isFinish)
  const upload = keyUpload(page)
  await page.locator('.auth-devices li', { hasText: 'Seeded 2' }).getByRole('button', { name: 'Sign out' }).click()
  const grant = await granted
  expect(grant.request().postDataJSON()).toMatchObject({ replace_device_id: second!.device_id })
  const body = await grant.json()
  expect(body).toMatchObject({ user: { display_name: 'Key Holder' } })
  await signedIn(page, upload, body.access_token)
  // The replaced device's tokens no longer work.
  const gone = await fetch(`${stand.api.url}/v1/me`, { headers: { authorization: 'Bearer ' + second!.access_token } })
  expect(gone.status).toBe(401)
  expect(errors).toEqual([])
  await context.close()
})

import type { Page } from 'playwright-core'
import { expect, it } from 'vitest'

import { account } from '../../../devserver/src/contract/messagingClient.ts'
import { installFakeShell } from '../../../web/src/app/testing/fakeShell.ts'
import { useStandInSuite } from '../support/standInSuite.ts'
import { violations, watchPage } from '../support/webClient.ts'

// One account signed in on two devices (two browser contexts of the built client under the shell's
// policy); a new name and picture set on one reach the other through the stand-in's blob store.

const stand = useStandInSuite({ prefix: 'quvo-devices-' })

async function device(email: string): Promise<{ page: Page; errors: string[] }> {
  const context = await stand.browser.newContext()
  stand.keep(context)
  await watchPage(context)
  await context.addInitScript(installFakeShell, { os: 'windows' })
  const page = await context.newPage()
  const errors: string[] = []
  page.on('pageerror', (e) => errors.push(e.message))
  await stand.signIn(page, email)
  return { page, errors }
}

interface Avatars {
  urls: Record<string, string>
  names: Record<string, string>
  setAvatar(bytes: Uint8Array): Promise<void>
}
interface Profile {
  saveName(name: string): Promise<void>
}

/** Runs a step on the page's pinia stores, as a screen would. */
function onStores<T>(page: Page, step: string, arg?: unknown): Promise<T> {
  return page.evaluate(
    async ([body, value]) => {
      const app = (document.querySelector('#app') as unknown as {
        __vue_app__: { config: { globalProperties: { $pinia: { _s: Map<string, unknown> } } } }
      }).__vue_app__
      const stores = app.config.globalProperties.$pinia._s
      const names = ['avatars', 'profile', 'auth', 'chat', 'settings', 'ui']
      const run = new Function(...names, 'arg', `return (async () => { ${body} })()`)
      return run(...names.map((n) => stores.get(n)), value)
    },
    [step, arg] as const,
  ) as Promise<T>
}

/** What the device shows for the user: the name and, when there is one, the picture as drawn. */
function shown(page: Page, userId: string) {
  return onStores<{ name?: string; url: boolean; width?: number; pixel?: number[]; drawn: boolean }>(
    page,
    `
    const url = avatars.urls[arg]
    const out = { name: avatars.names[arg], url: !!url, drawn: false }
    if (!url) return out
    const img = new Image()
    img.src = url
    try {
      await img.decode()
    } catch {
      return out
    }
    out.drawn = true
    out.width = img.naturalWidth
    const c = document.createElement('canvas')
    c.width = img.naturalWidth
    c.height = img.naturalHeight
    const g = c.getContext('2d')
    g.drawImage(img, 0, 0)
    out.pixel = Array.from(g.getImageData(32, 24, 1, 1).data.slice(0, 3))
    return out
    `,
    userId,
  )
}

it("a new name and WebP picture reach the account's other device; a corrupt picture is not drawn", async () => {
  const alice = await account(stand.api, 'alice@quvo.test', 0)
  const one = await device('alice@quvo.test')
  const two = await device('alice@quvo.test')
  await expect.poll(() => onStores(two.page, 'return auth.user?.id'), { timeout: 20_000 }).toBe(alice.userId)

  const webp = await onStores<number[]>(
    one.page,
    `
    const c = document.createElement('canvas')
    c.width = 64
    c.height = 48
    const g = c.getContext('2d')
    g.fillStyle = '#3a7'
    g.fillRect(0, 0, 64, 48)
    const blob = await new Promise((r) => c.toBlob(r, 'image/webp', 0.9))
    return Array.from(new Uint8Array(await blob.arrayBuffer()))
    `,
  )
  expect(String.fromCharCode(...webp.slice(8, 12))).toBe('WEBP')
  await onStores(one.page, 'await profile.saveName("Alice Liddell")')
  await onStores(one.page, 'await avatars.setAvatar(new Uint8Array(arg))', webp)

  await expect
    .poll(() => shown(two.page, alice.userId), { timeout: 30_000, interval: 500 })
    .toMatchObject({ name: 'Alice Liddell', drawn: true, width: 64 })
  const green = (await shown(two.page, alice.userId)).pixel!
  expect(green.map((v, i) => Math.abs(v - [0x33, 0xaa, 0x77][i]!) <= 8)).toEqual([true, true, true])
  // and the device that set them shows the same
  expect(await shown(one.page, alice.userId)).toMatchObject({ name: 'Alice Liddell', drawn: true, width: 64 })

  // A picture that is no picture: a WebP header over noise reaches the device as an address that
  // cannot be drawn, where the avatar shows the initials.
  const corrupt = [...webp.slice(0, 16), ...Array.from({ length: 200 }, (_, i) => (i * 7919) & 0xff)]
  const before = await onStores<string>(two.page, 'return avatars.urls[arg]', alice.userId)
  await onStores(one.page, 'await avatars.setAvatar(new Uint8Array(arg))', corrupt)
  await expect
    .poll(() => onStores<string>(two.page, 'return avatars.urls[arg]', alice.userId), { timeout: 30_000, interval: 500 })
    .not.toBe(before)
  expect(await shown(two.page, alice.userId)).toEqual({ name: 'Alice Liddell', url: true, drawn: false })

  expect(await violations(one.page)).toEqual([])
  expect(await violations(two.page)).toEqual([])
  expect([...one.errors, ...two.errors]).toEqual([])
}, 120_000)

it("a file reaches the account's other device; a text whose preview the policy blocks goes without one", async () => {
  const carol = await account(stand.api, 'carol@quvo.test', 0)
  const one = await device('carol@quvo.test')
  const two = await device('carol@quvo.test')
  const conv = 'u:' + carol.userId
  await expect.poll(() => onStores(two.page, 'return auth.user?.id'), { timeout: 20_000 }).toBe(carol.userId)

  // previews on: the page's fetch of a foreign site is refused by the policy, at once and silently
  await onStores(one.page, 'settings.linkPreviews = true')
  await onStores(one.page, 'chat.prefetchLink(arg)', 'look https://example.com/page')
  await onStores(one.page, 'await chat.send(arg, "look https://example.com/page")', conv)
  const ref = await onStores<Record<string, unknown>>(
    one.page,
    'return { ...(await chat.sendFile(arg, new File(["plain notes"], "notes.txt", { type: "text/plain" }))) }',
    conv,
  )
  expect(ref).toMatchObject({ kind: 'file', name: 'notes.txt', mime: 'text/plain', size: 11 })
  expect(await onStores(one.page, 'return { ...chat.uploading }')).toEqual({})

  type Arrived = { type: string; body: Record<string, unknown> }[]
  const arrived = () =>
    onStores<Arrived>(two.page, 'return (await chat.loadMessages(arg)).map((m) => ({ type: m.type, body: { ...m.body } }))', conv)
  await expect.poll(async () => (await arrived()).map((m) => m.type), { timeout: 30_000, interval: 500 }).toEqual(['text', 'attachment'])
  const [text, file] = await arrived()
  expect(text!.body).toEqual({ text: 'look https://example.com/page' })
  expect(file!.body).toMatchObject({ file_id: ref.file_id, name: 'notes.txt' })
  const opened = await onStores<string>(
    two.page,
    `const m = (await chat.loadMessages(arg)).find((x) => x.type === 'attachment')
     return new TextDecoder().decode((await chat.attachment({ ...m.body })).data)`,
    conv,
  )
  expect(opened).toBe('plain notes')

  expect(await onStores(one.page, 'return ui.toastText')).toBe('')
  // one attempt, shared by the draft's prefetch and the send
  expect(await violations(one.page)).toEqual([expect.stringMatching(/^connect-src https:\/\/example\.com\/page/)])
  expect(await violations(two.page)).toEqual([])
  expect([...one.errors, ...two.errors]).toEqual([])
}, 120_000)

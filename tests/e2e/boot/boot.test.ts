import { fileURLToPath } from 'node:url'

import type { Browser } from 'playwright-core'
import { afterAll, beforeAll, expect, it } from 'vitest'

import { createServer, type RunningServer } from '../../../devserver/src/server.ts'
import { launchBrowser } from '../support/browser.ts'
import { serveStatic, type StaticServer } from '../support/staticServer.ts'

const dist = fileURLToPath(new URL('../../../web/dist', import.meta.url))

let api: RunningServer
let web: StaticServer
let browser: Browser

beforeAll(async () => {
  api = await createServer({ port: 0 })
  web = await serveStatic(dist)
  browser = await launchBrowser()
})

afterAll(async () => {
  await browser?.close()
  await web?.close()
  await api?.close()
})

it('loads the built web client in chromium and mounts it', async () => {
  const page = await browser.newPage()
  const errors: string[] = []
  page.on('pageerror', (e) => errors.push(e.message))
  await page.goto(web.url + '/')
  await expect.poll(() => page.locator('#app').innerHTML()).not.toBe('')
  expect(await page.title()).toBe('Quvo')
  expect(errors).toEqual([])
  await page.close()
})

it('reaches the stand-in server on loopback', async () => {
  const res = await fetch(api.url + '/v1/health')
  expect(await res.json()).toEqual({ ok: true })
})

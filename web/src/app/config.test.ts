import { expect, it } from 'vitest'

import { deriveAddresses } from './config'

it.each([
  ['https://api.example.test/', 'https://example.test//', 'wss://api.example.test/v1/ws'],
  ['http://127.0.0.1:8787', 'http://127.0.0.1:8787', 'ws://127.0.0.1:8787/v1/ws'],
  ['HTTPS://api.example.test', 'https://example.test', 'wss://api.example.test/v1/ws'],
])('derives the addresses of %s', (api, web, ws) => {
  const a = deriveAddresses(api, web)
  expect(a.API_BASE).not.toMatch(/\/$/)
  expect(a.WS_URL).toBe(ws)
  expect(a.PRIVACY_URL).toBe(a.WEB_BASE + '/legal/privacy')
  expect(a.TERMS_URL).toBe(a.WEB_BASE + '/legal/terms')
  expect(a.WEB_BASE).not.toMatch(/\/$/)
})

it('refuses an origin that is not http(s)', () => {
  expect(() => deriveAddresses('ftp://x', 'https://x')).toThrow(/API_BASE/)
})

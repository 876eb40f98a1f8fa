import { afterEach, describe, expect, it, vi } from 'vitest'

import { ApiError } from './apiError'
import { isTotpCode, normalizeTotpCode } from './totpCode'
import {
  base64urlDecode,
  base64urlEncode,
  credentialToJson,
  creationOptionsFromJson,
  defaultPasskeyName,
  isUserCancel,
  passkeyErrorText,
  requestOptionsFromJson,
} from './webauthn'

const bytes = (...b: number[]) => new Uint8Array(b)

afterEach(() => {
  vi.unstubAllGlobals()
})

describe('base64url', () => {
  it.each([
    [bytes(), ''],
    [bytes(0xfb), '-w'],
    [bytes(0xfb, 0xff), '-_8'],
    [bytes(0xfb, 0xff, 0xbf), '-_-_'],
  ])('%j ↔ %j', (data, text) => {
    expect(base64urlEncode(data)).toBe(text)
    expect(base64urlDecode(text)).toEqual(data)
  })
})

describe('WebAuthn options from JSON', () => {
  it.each([
    ['bare', (o: Record<string, unknown>) => o],
    ['wrapped in publicKey', (o: Record<string, unknown>) => ({ publicKey: o })],
  ])('decodes creation options (%s) and keeps the rest', (_name, wrap) => {
    const options = creationOptionsFromJson(
      wrap({
        challenge: 'AQI',
        rp: { id: 'localhost', name: 'Quvo' },
        user: { id: 'Aw', name: 'ada', displayName: 'Ada' },
        excludeCredentials: [{ id: 'BA', type: 'public-key' }],
        timeout: 60000,
      }),
    )
    expect(options.challenge).toEqual(bytes(1, 2))
    expect(options.user).toEqual({ id: bytes(3), name: 'ada', displayName: 'Ada' })
    expect(options.excludeCredentials).toEqual([{ id: bytes(4), type: 'public-key' }])
    expect(options.rp).toEqual({ id: 'localhost', name: 'Quvo' })
    expect(options.timeout).toBe(60000)
  })

  it('decodes request options', () => {
    const options = requestOptionsFromJson({ challenge: 'AQI', allowCredentials: [{ id: 'BA', type: 'public-key' }], rpId: 'localhost' })
    expect(options).toEqual({ challenge: bytes(1, 2), allowCredentials: [{ id: bytes(4), type: 'public-key' }], rpId: 'localhost' })
  })
})

describe('credentialToJson', () => {
  const buf = (...b: number[]) => bytes(...b).buffer
  const credential = (toJSON?: () => unknown) => ({
    id: 'cred',
    rawId: buf(0xfb),
    type: 'public-key',
    response: { clientDataJSON: buf(1), authenticatorData: buf(2), signature: buf(3), userHandle: buf(4) },
    authenticatorAttachment: 'platform',
    getClientExtensionResults: () => ({}),
    toJSON,
  })
  const handMade = {
    id: 'cred',
    rawId: '-w',
    type: 'public-key',
    response: { clientDataJSON: 'AQ', authenticatorData: 'Ag', signature: 'Aw', userHandle: 'BA' },
    clientExtensionResults: {},
    authenticatorAttachment: 'platform',
  }

  it.each([
    ['no JSON form', undefined, handMade],
    ['a JSON form that throws', () => { throw new Error('nope') }, handMade],
    ['its own JSON form', () => ({ own: true }), { own: true }],
  ])('with %s', (_name, toJSON, want) => {
    expect(credentialToJson(credential(toJSON))).toEqual(want)
  })

  it('keeps only known transport names, each once, from either form', () => {
    const junk = ['usb', 'usb', 'x'.repeat(300), 'hybrid', 7, 'Internal', 'smart-card']
    const want = ['usb', 'hybrid', 'smart-card']
    const own = credentialToJson({
      ...credential(() => ({ id: 'c', response: { clientDataJSON: 'AQ', transports: junk } })),
    }) as { response: { transports: unknown } }
    expect(own.response.transports).toEqual(want)
    const made = credentialToJson({
      id: 'c',
      rawId: buf(1),
      type: 'public-key',
      response: { clientDataJSON: buf(1), attestationObject: buf(5), getTransports: () => junk as string[] },
    }) as { response: { transports: unknown } }
    expect(made.response.transports).toEqual(want)
    const listed = { id: 'BA', type: 'public-key', transports: junk }
    const options = creationOptionsFromJson({ challenge: 'AQI', excludeCredentials: [listed] })
    expect(options.excludeCredentials).toEqual([{ id: bytes(4), type: 'public-key', transports: want }])
    const notAList = { id: 'BA', type: 'public-key', transports: 'usb' }
    const request = requestOptionsFromJson({ challenge: 'AQI', allowCredentials: [notAList] })
    expect(request.allowCredentials).toEqual([{ id: bytes(4), type: 'public-key', transports: [] }])
  })

  it('lists transports beside a new attestation and leaves out a missing attachment', () => {
    const json = credentialToJson({
      id: 'c',
      rawId: buf(1),
      type: 'public-key',
      response: { clientDataJSON: buf(1), attestationObject: buf(5), getTransports: () => ['internal'] },
      authenticatorAttachment: null,
    }) as Record<string, unknown>
    expect(json.response).toEqual({ clientDataJSON: 'AQ', attestationObject: 'BQ', transports: ['internal'] })
    expect('authenticatorAttachment' in json).toBe(false)
  })
})

describe('one-time codes', () => {
  it.each([
    [' 123 456 ', '123456', true],
    ['12345', '12345', false],
    ['abcd-efgh-2345-6789', 'ABCD-EFGH-2345-6789', true],
    ['abcdefgh23456789', 'ABCDEFGH23456789', true],
    ['abcd-efgh-2345-678', 'ABCD-EFGH-2345-678', false],
    ['abcd_efgh_2345_6789', 'ABCD_EFGH_2345_6789', false],
  ])('%j normalises to %j (valid: %s)', (text, normal, valid) => {
    expect(normalizeTotpCode(text)).toBe(normal)
    expect(isTotpCode(text)).toBe(valid)
  })
})

describe('passkey names', () => {
  const ua = {
    edgeWin: 'Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120.0 Safari/537.36 Edg/120.0',
    safariIphone: 'Mozilla/5.0 (iPhone; CPU iPhone OS 17_0 like Mac OS X) AppleWebKit/605.1.15 (KHTML, like Gecko) Version/17.0 Mobile/15E148 Safari/604.1',
    firefoxLinux: 'Mozilla/5.0 (X11; Linux x86_64; rv:120.0) Gecko/20100101 Firefox/120.0',
    none: 'curl/8.0',
  }
  it.each([
    [ua.edgeWin, 'Edge · Windows'],
    [ua.safariIphone, 'Safari · iOS'],
    [ua.firefoxLinux, 'Firefox · Linux'],
    [ua.none, 'Passkey'],
  ])('names a passkey made in %s', (text, passkey) => {
    expect(defaultPasskeyName(text)).toBe(passkey)
  })
})

describe('errors', () => {
  it.each([
    [{ name: 'NotAllowedError' }, true],
    [{ name: 'AbortError' }, true],
    [{ name: 'SecurityError' }, false],
    [null, false],
  ])('isUserCancel(%j) is %s', (error, want) => expect(isUserCancel(error)).toBe(want))

  it('prefers the passkey text of a code, else the general error text', () => {
    expect(passkeyErrorText(new ApiError(400, 'passkey_failed', 'x'))).not.toBe('x')
    expect(passkeyErrorText(new ApiError(400, 'invalid_code', 'x'))).toBe('The code is wrong or expired. Request a new one.')
    expect(passkeyErrorText(new Error('pow_timeout'))).toBe('Something went wrong. Please try again.')
  })
})

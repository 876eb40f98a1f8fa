import { errorText } from '../app/errorText'
import { i18n } from '../app/i18n'
import { base64ToBytes, bytesToBase64 } from '../app/base64'
import { isDesktop } from '../app/shell'
import { isApiError } from './apiError'
import type { Json } from './apiTypes'
import { browserName, passkeySystemName } from './userAgent'

export function base64urlDecode(text: string): Uint8Array {
  const padded = text + '='.repeat((4 - (text.length % 4)) % 4)
  return base64ToBytes(padded.replace(/-/g, '+').replace(/_/g, '/'))
}

export function base64urlEncode(bytes: ArrayBuffer | Uint8Array): string {
  const view = bytes instanceof Uint8Array ? bytes : new Uint8Array(bytes)
  return bytesToBase64(view).replace(/\+/g, '-').replace(/\//g, '_').replace(/=+$/, '')
}

function isObject(value: unknown): value is Json {
  return typeof value === 'object' && value !== null && !Array.isArray(value)
}

function unwrap(json: Json): Json {
  return isObject(json.publicKey) ? { ...json.publicKey } : { ...json }
}

/** Transport names browsers know; one unknown name can make a browser refuse the whole call. */
const TRANSPORTS: ReadonlySet<string> = new Set(['ble', 'cable', 'hybrid', 'internal', 'nfc', 'smart-card', 'usb'])

/** The known transport names of a list, each once. */
export function knownTransports(value: unknown): string[] {
  if (!Array.isArray(value)) return []
  return [...new Set(value.filter((t): t is string => typeof t === 'string' && TRANSPORTS.has(t)))]
}

function decodeIds(list: unknown): unknown {
  if (!Array.isArray(list)) return list
  return list.map((entry: unknown) => {
    if (!isObject(entry)) return entry
    const out: Json = { ...entry }
    if (typeof entry.id === 'string') out.id = base64urlDecode(entry.id)
    if ('transports' in entry) out.transports = knownTransports(entry.transports)
    return out
  })
}

/** A credential's JSON form with only known transport names beside its attestation. */
function withKnownTransports(json: unknown): unknown {
  if (!isObject(json) || !isObject(json.response) || !('transports' in json.response)) return json
  return { ...json, response: { ...json.response, transports: knownTransports(json.response.transports) } }
}

/** The platform's creation options from the server's JSON form. */
export function creationOptionsFromJson(json: Json): PublicKeyCredentialCreationOptions {
  const options = unwrap(json)
  if (typeof options.challenge === 'string') options.challenge = base64urlDecode(options.challenge)
  if (isObject(options.user) && typeof options.user.id === 'string') {
    options.user = { ...options.user, id: base64urlDecode(options.user.id) }
  }
  if ('excludeCredentials' in options) options.excludeCredentials = decodeIds(options.excludeCredentials)
  return options as unknown as PublicKeyCredentialCreationOptions
}

/** The platform's request options from the server's JSON form. */
export function requestOptionsFromJson(json: Json): PublicKeyCredentialRequestOptions {
  const options = unwrap(json)
  if (typeof options.challenge === 'string') options.challenge = base64urlDecode(options.challenge)
  if ('allowCredentials' in options) options.allowCredentials = decodeIds(options.allowCredentials)
  return options as unknown as PublicKeyCredentialRequestOptions
}

interface CredentialLike {
  id: string
  rawId: ArrayBuffer
  type: string
  response: {
    clientDataJSON: ArrayBuffer
    attestationObject?: ArrayBuffer
    authenticatorData?: ArrayBuffer
    signature?: ArrayBuffer
    userHandle?: ArrayBuffer | null
    getTransports?: () => string[]
  }
  authenticatorAttachment?: string | null
  getClientExtensionResults?: () => unknown
  toJSON?: () => unknown
}

/** The JSON form of a credential the platform returned, every byte string base64url. */
export function credentialToJson(credential: CredentialLike): unknown {
  if (typeof credential.toJSON === 'function') {
    try {
      return withKnownTransports(credential.toJSON())
    } catch {
      // built by hand below
    }
  }
  const r = credential.response
  const response: Json = { clientDataJSON: base64urlEncode(r.clientDataJSON) }
  if (r.attestationObject) {
    response.attestationObject = base64urlEncode(r.attestationObject)
    const transports = typeof r.getTransports === 'function' ? r.getTransports() : undefined
    if (Array.isArray(transports)) response.transports = knownTransports(transports)
  }
  if (r.authenticatorData) response.authenticatorData = base64urlEncode(r.authenticatorData)
  if (r.signature) response.signature = base64urlEncode(r.signature)
  if (r.userHandle) response.userHandle = base64urlEncode(r.userHandle)
  const json: Json = {
    id: credential.id,
    rawId: base64urlEncode(credential.rawId),
    type: credential.type,
    response,
    clientExtensionResults: credential.getClientExtensionResults?.() ?? {},
  }
  if (credential.authenticatorAttachment) json.authenticatorAttachment = credential.authenticatorAttachment
  return json
}

/** Passkeys need public-key credentials and a credentials container; the desktop shell has no passkey UI. */
export function passkeysSupported(): boolean {
  if (isDesktop()) return false
  return typeof window !== 'undefined' && 'PublicKeyCredential' in window && !!navigator.credentials
}

export async function conditionalMediationAvailable(): Promise<boolean> {
  if (!passkeysSupported()) return false
  try {
    const check = (PublicKeyCredential as unknown as { isConditionalMediationAvailable?: () => Promise<boolean> })
      .isConditionalMediationAvailable
    return typeof check === 'function' ? (await check.call(PublicKeyCredential)) === true : false
  } catch {
    return false
  }
}

export function isUserCancel(error: unknown): boolean {
  const name = (error as { name?: unknown } | null)?.name
  return name === 'NotAllowedError' || name === 'AbortError'
}

/** A name for a new passkey from the browser and system, such as "Chrome · Windows". */
export function defaultPasskeyName(ua: string): string {
  const parts = [browserName(ua), passkeySystemName(ua)].filter(Boolean)
  return parts.length ? parts.join(' · ') : 'Passkey'
}

/** The passkey text for a server code that has one, else the general error text. */
export function passkeyErrorText(error: unknown): string {
  if (isApiError(error)) {
    const key = `passkey2fa.errors.${error.code}`
    if (i18n.global.te(key, 'en')) return i18n.global.t(key)
  }
  return errorText(error)
}

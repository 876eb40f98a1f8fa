/** AES-GCM sealing of a JSON value; stored by structured clone, so both members stay binary. */
export interface SealedValue {
  iv: Uint8Array
  ct: ArrayBuffer
  /** Set when `ct` seals raw bytes rather than JSON text. */
  raw?: true
}

const encoder = new TextEncoder()
const decoder = new TextDecoder()

/** Seals the value's JSON text under `key` with a fresh 12-byte nonce. */
export async function sealValue(key: CryptoKey, value: unknown): Promise<SealedValue> {
  const iv = crypto.getRandomValues(new Uint8Array(12))
  const text = JSON.stringify(value)
  if (text === undefined) throw new TypeError('sealValue: value has no JSON form')
  const ct = await crypto.subtle.encrypt({ name: 'AES-GCM', iv }, key, encoder.encode(text))
  return { iv, ct }
}

/** Opens a sealed value; a wrong key or damaged value fails with the platform's error. */
export async function openValue<T = unknown>(key: CryptoKey, sealed: SealedValue): Promise<T> {
  const plain = await crypto.subtle.decrypt(
    { name: 'AES-GCM', iv: sealed.iv as Uint8Array<ArrayBuffer> },
    key,
    sealed.ct,
  )
  return JSON.parse(decoder.decode(plain)) as T
}

/** Seals raw bytes under `key` with a fresh 12-byte nonce, without a JSON or Base64 copy. */
export async function sealBytes(key: CryptoKey, bytes: Uint8Array): Promise<SealedValue> {
  const iv = crypto.getRandomValues(new Uint8Array(12))
  const ct = await crypto.subtle.encrypt({ name: 'AES-GCM', iv }, key, bytes as Uint8Array<ArrayBuffer>)
  return { iv, ct, raw: true }
}

/** Opens bytes sealed by `sealBytes`. */
export async function openBytes(key: CryptoKey, sealed: SealedValue): Promise<Uint8Array> {
  if (!sealed.raw) throw new TypeError('openBytes: not a byte value')
  return new Uint8Array(
    await crypto.subtle.decrypt({ name: 'AES-GCM', iv: sealed.iv as Uint8Array<ArrayBuffer> }, key, sealed.ct),
  )
}

/** Seals again under `to` what `from` sealed, keeping its kind. */
export async function resealValue(from: CryptoKey, to: CryptoKey, sealed: SealedValue): Promise<SealedValue> {
  return sealed.raw ? sealBytes(to, await openBytes(from, sealed)) : sealValue(to, await openValue(from, sealed))
}

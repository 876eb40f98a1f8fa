/** AES-GCM sealing of a JSON value; stored by structured clone, so both members stay binary. */
export interface SealedValue {
  iv: Uint8Array
  ct: ArrayBuffer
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

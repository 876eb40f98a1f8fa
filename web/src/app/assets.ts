// Reads the web client's own files (the crypto module, data files) on the page or in a worker.
// The desktop shell's engine has no Fetch API on its private scheme, while XMLHttpRequest works
// there and in every browser, so same-origin reads go through XMLHttpRequest. Requests to the API
// server keep using fetch.

export type AssetErrorCode = 'asset_not_found' | 'asset_http' | 'asset_network' | 'asset_cross_origin'

/** A failed read of one of the client's own files; `status` is 0 when no answer came. */
export class AssetError extends Error {
  constructor(
    readonly code: AssetErrorCode,
    readonly url: string,
    readonly status = 0,
  ) {
    super(
      code === 'asset_network'
        ? `${url}: the file could not be read (network error)`
        : code === 'asset_cross_origin'
          ? `${url}: not one of the client's own files`
          : `${url}: HTTP ${status}`,
    )
    this.name = 'AssetError'
  }
}

interface ReadOptions {
  signal?: AbortSignal
}

function ownUrl(url: string | URL): string {
  const here = globalThis.location?.href
  const resolved = here ? new URL(url, here) : new URL(url)
  if (here && resolved.origin !== new URL(here).origin) {
    throw new AssetError('asset_cross_origin', resolved.href)
  }
  return resolved.href
}

function read<T extends 'arraybuffer' | 'text'>(
  url: string | URL,
  type: T,
  options: ReadOptions,
): Promise<T extends 'arraybuffer' ? ArrayBuffer : string> {
  return new Promise((resolve, reject) => {
    const href = ownUrl(url)
    const { signal } = options
    if (signal?.aborted) {
      reject(signal.reason)
      return
    }
    const xhr = new XMLHttpRequest()
    xhr.open('GET', href)
    xhr.responseType = type
    const onAbort = () => xhr.abort()
    const done = () => signal?.removeEventListener('abort', onAbort)
    xhr.onload = () => {
      done()
      // Status 0 with a body is how some engines answer a private scheme; anything else is HTTP.
      if ((xhr.status >= 200 && xhr.status < 300) || (xhr.status === 0 && xhr.response != null)) {
        resolve(xhr.response)
      } else {
        reject(new AssetError(xhr.status === 404 ? 'asset_not_found' : 'asset_http', href, xhr.status))
      }
    }
    xhr.onerror = () => {
      done()
      reject(new AssetError('asset_network', href))
    }
    xhr.onabort = () => {
      done()
      reject(signal?.reason ?? new DOMException('The read was aborted', 'AbortError'))
    }
    signal?.addEventListener('abort', onAbort)
    xhr.send()
  })
}

/** The bytes of one of the client's own files. Rejects with an `AssetError`. */
export function readAsset(url: string | URL, options: ReadOptions = {}): Promise<ArrayBuffer> {
  return read(url, 'arraybuffer', options)
}

/** One of the client's own files as text. */
export function readAssetText(url: string | URL, options: ReadOptions = {}): Promise<string> {
  return read(url, 'text', options)
}

/** One of the client's own files parsed as JSON. */
export async function readAssetJson<T>(url: string | URL, options: ReadOptions = {}): Promise<T> {
  return JSON.parse(await readAssetText(url, options)) as T
}

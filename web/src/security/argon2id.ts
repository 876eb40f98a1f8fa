// Argon2id derivations off the page's thread: a new module worker per derivation, with the
// page as the fallback where workers fail or do not exist.
import { argon2id, argon2WorkerModule, loadCryptoModule } from './cryptoModule'

export interface Argon2Request {
  password: Uint8Array
  salt: Uint8Array
  /** memory cost in KiB */
  m: number
  /** iterations */
  t: number
  /** parallelism */
  p: number
  /** output length in bytes */
  len: number
  /**
   * The page's compiled crypto module, for the worker: it then neither reads the file nor
   * compiles it again.
   */
  module?: WebAssembly.Module
}

export type Argon2Answer = { out: Uint8Array } | { error: string }

/** The part of a worker that a derivation uses. */
export interface Argon2WorkerLike {
  onmessage: ((event: MessageEvent<Argon2Answer>) => void) | null
  onerror: ((event: Event) => void) | null
  postMessage(message: Argon2Request): void
  terminate(): void
}

export interface Argon2Deps {
  /** A new worker, or null where the platform has none. */
  makeWorker(): Argon2WorkerLike | null
  inPage(request: Argon2Request): Promise<Uint8Array>
  /** The page's compiled crypto module, or null while it has none. */
  compiledModule?(): WebAssembly.Module | null
}

const defaultDeps: Argon2Deps = {
  makeWorker() {
    if (typeof Worker === 'undefined') return null
    return new Worker(new URL('./argon2Worker.ts', import.meta.url), { type: 'module' }) as Argon2WorkerLike
  },
  async inPage(r) {
    await loadCryptoModule()
    return argon2id(r.password, r.salt, r.m, r.t, r.p, r.len)
  },
  compiledModule: argon2WorkerModule,
}

/** Derives with Argon2id (version 0x13) in a worker of its own. */
export function deriveArgon2id(request: Argon2Request, deps: Argon2Deps = defaultDeps): Promise<Uint8Array> {
  const worker = deps.makeWorker()
  if (!worker) return deps.inPage(request)
  return new Promise<Uint8Array>((resolve, reject) => {
    worker.onmessage = (event) => {
      worker.terminate()
      const answer = event.data
      if ('out' in answer && answer.out instanceof Uint8Array) resolve(answer.out)
      else reject(new Error(('error' in answer && answer.error) || 'argon2_failed'))
    }
    worker.onerror = () => {
      worker.terminate()
      deps.inPage(request).then(resolve, reject)
    }
    const module = deps.compiledModule?.()
    try {
      worker.postMessage(module ? { ...request, module } : request)
    } catch (err) {
      // an engine that cannot hand a compiled module to a worker: the worker reads the file
      if (!module) throw err
      worker.postMessage(request)
    }
  })
}

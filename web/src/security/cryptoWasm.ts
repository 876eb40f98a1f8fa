// The compiled crypto module's raw interface: instantiation with its host functions, memory
// transfers and the result slot. Everything above it goes through `CryptoWasm`.

/** Pointer-sized values and handles are plain numbers on the wasm32 side. */
type Ptr = number

export interface CryptoExports {
  memory: WebAssembly.Memory
  _initialize(): void
  quvo_alloc(n: number): Ptr
  quvo_free(p: Ptr, n: number): void
  quvo_result_ptr(): Ptr
  quvo_result_len(): number
  quvo_result_clear(): void
  quvo_account_create(): Ptr
  quvo_account_free(a: Ptr): void
  quvo_account_from_pickle(p: Ptr, n: number, k: Ptr, kn: number): Ptr
  quvo_account_pickle(a: Ptr, k: Ptr, kn: number): number
  quvo_account_identity_keys(a: Ptr): number
  quvo_account_one_time_keys(a: Ptr): number
  quvo_account_fallback_key(a: Ptr): number
  quvo_account_generate_one_time_keys(a: Ptr, count: number): number
  quvo_account_generate_fallback_key(a: Ptr): number
  quvo_account_mark_keys_as_published(a: Ptr): void
  quvo_account_max_one_time_keys(): number
  quvo_account_sign(a: Ptr, m: Ptr, n: number): number
  quvo_account_create_outbound_session(a: Ptr, ik: Ptr, ikn: number, otk: Ptr, otkn: number): Ptr
  quvo_account_create_inbound_session(a: Ptr, ik: Ptr, ikn: number, type: number, b: Ptr, bn: number): Ptr
  quvo_session_free(s: Ptr): void
  quvo_session_from_pickle(p: Ptr, n: number, k: Ptr, kn: number): Ptr
  quvo_session_pickle(s: Ptr, k: Ptr, kn: number): number
  quvo_session_id(s: Ptr): number
  quvo_session_encrypt(s: Ptr, p: Ptr, n: number): number
  quvo_session_decrypt(s: Ptr, type: number, b: Ptr, bn: number): number
  quvo_session_matches_pre_key(s: Ptr, ik: Ptr, ikn: number, type: number, b: Ptr, bn: number): number
  quvo_outbound_group_create(): Ptr
  quvo_outbound_group_free(s: Ptr): void
  quvo_outbound_group_from_pickle(p: Ptr, n: number, k: Ptr, kn: number): Ptr
  quvo_outbound_group_pickle(s: Ptr, k: Ptr, kn: number): number
  quvo_outbound_group_session_id(s: Ptr): number
  quvo_outbound_group_session_key(s: Ptr): number
  quvo_outbound_group_encrypt(s: Ptr, p: Ptr, n: number): number
  quvo_outbound_group_message_index(s: Ptr): number
  quvo_inbound_group_create(k: Ptr, kn: number): Ptr
  quvo_inbound_group_import(k: Ptr, kn: number): Ptr
  quvo_inbound_group_free(s: Ptr): void
  quvo_inbound_group_from_pickle(p: Ptr, n: number, k: Ptr, kn: number): Ptr
  quvo_inbound_group_pickle(s: Ptr, k: Ptr, kn: number): number
  quvo_inbound_group_session_id(s: Ptr): number
  quvo_inbound_group_first_known_index(s: Ptr): number
  quvo_inbound_group_decrypt(s: Ptr, b: Ptr, bn: number, index: Ptr): number
  quvo_inbound_group_export_at(s: Ptr, index: number): number
  quvo_verify_ed25519(k: Ptr, kn: number, m: Ptr, mn: number, s: Ptr, sn: number): number
  quvo_argon2id(pw: Ptr, pwn: number, salt: Ptr, saltn: number, m: number, t: number, p: number, len: number): number
}

/** Status codes of the C interface. */
export const OK = 0
export const NOTHING = 2

// crypto.getRandomValues fills at most 65536 bytes per call.
const RANDOM_CHUNK = 65536

const encoder = new TextEncoder()
const decoder = new TextDecoder()

/** One instance of the compiled module. Not re-entrant; use from one thread only. */
export class CryptoWasm {
  readonly ex: CryptoExports
  /** The compiled module this instance came from, where it is known. */
  readonly module: WebAssembly.Module | null

  constructor(ex: CryptoExports, module: WebAssembly.Module | null = null) {
    this.ex = ex
    this.module = module
  }

  /**
   * Copies `data` into fresh module memory; release it with `release`. Throws "out of memory"
   * when the module cannot allocate (0 would be the module's own low memory).
   */
  put(data: Uint8Array): Ptr {
    const p = this.alloc(data.length)
    new Uint8Array(this.ex.memory.buffer, p, data.length).set(data)
    return p
  }

  private alloc(n: number): Ptr {
    const p = this.ex.quvo_alloc(n)
    if (p === 0) throw new Error('out of memory')
    return p
  }

  /** Wipes and frees memory from `put`. */
  release(p: Ptr, n: number): void {
    this.ex.quvo_free(p, n)
  }

  /**
   * Runs `fn` with each input copied into module memory as (pointer, length), then wipes and
   * frees the inputs, also when `fn` throws. Texts are written as UTF-8 straight into module
   * memory.
   */
  with<T>(inputs: (Uint8Array | string)[], fn: (...args: number[]) => T): T {
    const held: Ptr[] = []
    const sizes: number[] = []
    const args: number[] = []
    try {
      for (const i of inputs) {
        if (typeof i === 'string') {
          // Sized for ASCII first; a text that does not fit gets the most UTF-8 can need, three
          // bytes per UTF-16 code unit.
          let size = i.length
          let p = this.alloc(size)
          let done = encoder.encodeInto(i, new Uint8Array(this.ex.memory.buffer, p, size))
          if (done.read < i.length) {
            this.release(p, size)
            size = 3 * i.length
            p = this.alloc(size)
            done = encoder.encodeInto(i, new Uint8Array(this.ex.memory.buffer, p, size))
          }
          held.push(p)
          sizes.push(size)
          args.push(p, done.written)
        } else {
          const p = this.put(i)
          held.push(p)
          sizes.push(i.length)
          args.push(p, i.length)
        }
      }
      return fn(...args)
    } finally {
      for (let k = 0; k < held.length; k++) this.release(held[k]!, sizes[k]!)
    }
  }

  /** A copy of the result slot's bytes; the slot is wiped. */
  resultBytes(): Uint8Array {
    return this.takeResult((view) => view.slice())
  }

  /** The result slot's text, read in place; the slot is wiped. */
  resultText(): string {
    return this.takeResult((view) => decoder.decode(view))
  }

  private takeResult<T>(read: (view: Uint8Array) => T): T {
    const view = new Uint8Array(this.ex.memory.buffer, this.ex.quvo_result_ptr(), this.ex.quvo_result_len())
    const out = read(view)
    this.ex.quvo_result_clear()
    return out
  }

  /** The error of a failed call: its text from the result slot. */
  error(): Error {
    return new Error(this.resultText())
  }

  /** Throws the call's error unless `status` is OK. */
  check(status: number): void {
    if (status !== OK) throw this.error()
  }

  /** Returns `handle`, or throws the call's error when it is 0. */
  handle(handle: Ptr): Ptr {
    if (handle === 0) throw this.error()
    return handle
  }

  readU32(p: Ptr): number {
    return new DataView(this.ex.memory.buffer).getUint32(p, true)
  }
}

/** The platform's cryptographic random source. */
export type RandomFill = (out: Uint8Array) => void

/**
 * Hands out the bytes of `fill` from a pool of `size` bytes refilled in one call: the platform's
 * source costs a call for every request, and a message asks for 32 bytes. Bytes handed out are
 * wiped from the pool; requests larger than the pool go to `fill` directly.
 */
export function pooledRandom(fill: RandomFill, size = 1024): RandomFill {
  const pool = new Uint8Array(size)
  let left = 0
  return (out) => {
    if (out.length > size) {
      fill(out)
      return
    }
    if (out.length > left) {
      pool.fill(0, 0, left)
      left = 0
      fill(pool)
      left = size
    }
    // Taken from the end of what is left, so that the unused bytes stay at the front.
    const from = left - out.length
    out.set(pool.subarray(from, left))
    pool.fill(0, from, left)
    left = from
  }
}

const platformRandom: RandomFill = pooledRandom((out) => {
  crypto.getRandomValues(out)
})

/**
 * Compiles the module from its bytes, or takes it compiled, instantiates it and runs its start
 * routine. The module's host functions: random bytes from `random`, and the runtime's exit and
 * memory-growth notices.
 */
export async function instantiateCryptoWasm(
  source: BufferSource | WebAssembly.Module,
  random: RandomFill = platformRandom,
): Promise<CryptoWasm> {
  let memory: WebAssembly.Memory | null = null
  const imports = {
    env: {
      quvo_random_bytes(p: Ptr, n: number): number {
        try {
          for (let done = 0; done < n; done += RANDOM_CHUNK) {
            random(new Uint8Array(memory!.buffer, p + done, Math.min(RANDOM_CHUNK, n - done)))
          }
          return 0
        } catch {
          return 1
        }
      },
      // Views are made afresh for every access, so growth needs no action.
      emscripten_notify_memory_growth(): void {},
    },
    wasi_snapshot_preview1: {
      proc_exit(code: number): never {
        throw new Error(`crypto module exited with status ${code}`)
      },
    },
  }
  const module = source instanceof WebAssembly.Module ? source : await WebAssembly.compile(source)
  const instance = await WebAssembly.instantiate(module, imports)
  const ex = instance.exports as unknown as CryptoExports
  memory = ex.memory
  ex._initialize()
  return new CryptoWasm(ex, module)
}

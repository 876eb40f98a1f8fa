import { type CryptoExports, CryptoWasm, instantiateCryptoWasm } from '../cryptoWasm'
import { type CryptoModule, makeAdapter } from '../cryptoObjects'
import { cryptoWasmBytes } from './cryptoWasmFile'

const MAKERS =
  /^quvo_(account_(create|from_pickle|create_outbound_session|create_inbound_session)|session_from_pickle|outbound_group_(create|from_pickle)|inbound_group_(create|import|from_pickle))$/
const FREES = /^quvo_(account|session|outbound_group|inbound_group)_free$/

/**
 * A crypto module of its own whose accounts and sessions are counted as the module makes and
 * frees them, so that tests see what is left alive in its memory.
 */
export async function countedModule(): Promise<{ lib: CryptoModule; live(): number }> {
  const base = await instantiateCryptoWasm(cryptoWasmBytes())
  const alive = new Set<number>()
  const ex: Record<string, unknown> = { ...base.ex }
  for (const [name, fn] of Object.entries(base.ex)) {
    if (typeof fn !== 'function') continue
    const call = fn as (...a: number[]) => number
    if (MAKERS.test(name)) {
      ex[name] = (...a: number[]) => {
        const h = call(...a)
        if (h) alive.add(h)
        return h
      }
    } else if (FREES.test(name)) {
      ex[name] = (h: number) => {
        alive.delete(h)
        return call(h)
      }
    }
  }
  return { lib: makeAdapter(new CryptoWasm(ex as unknown as CryptoExports)), live: () => alive.size }
}

import type { CryptoModule } from '../cryptoModule'
import { loadLibolmModule } from './libolmAdapter'

/** The crypto module the engine tests run on. */
export function loadTestModule(): Promise<CryptoModule> {
  return loadLibolmModule()
}

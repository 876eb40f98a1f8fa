// Exposes the security modules to the browser tests.
import * as keyStore from '../../../../web/src/security/keyStore'
import { LocalDb } from '../../../../web/src/security/localDb'

const security = { ...keyStore, LocalDb }

declare global {
  interface Window {
    security: typeof security
  }
}

window.security = security

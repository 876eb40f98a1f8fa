import { createPinia } from 'pinia'
import { createApp, watch, type App as VueApp } from 'vue'

import { useCallsStore } from '../calls/callsStore'
import { setCallsSource } from '../chat/callsSeam'
import { getKeyHolder, setKeyHolder } from '../security/keyHolder'
import App from './App.vue'
import { keyringWait, trackFirstNavigation } from './bootState'
import BootSplash from './BootSplash.vue'
import { i18n, setLocale } from './i18n'
import { failingKeyHolder, keychainMarked } from './keychainMark'
import { initialLocale } from './locales'
import { createAppRouter } from './router'
import { isDesktop } from './shell'

type Bridge = typeof import('./desktop/index')

/** Brings the application up in the page's start-up order and mounts it on #app. */
export async function startApp(): Promise<void> {
  const app = createApp(App)
  const pinia = createPinia()
  app.use(pinia)
  app.use(i18n)
  // the chat screen's call buttons and group-call banner read the calls store through this
  setCallsSource(() => useCallsStore(pinia))

  // The bridge registers the key holder, so it must be in place before the router's first
  // navigation boots the session.
  // While the bridge waits on the credential store (an unlock prompt), the splash takes the
  // placeholder's place so that it can say what the start is waiting for.
  const interim: { app: VueApp | null } = { app: null }
  const stopInterim = watch(
    () => keyringWait.waiting,
    (waiting) => {
      if (!waiting || interim.app) return
      interim.app = createApp(BootSplash).use(i18n)
      interim.app.mount('#app')
    },
  )

  let bridge: Bridge | null = null
  if (isDesktop()) {
    try {
      const desktop = await import('./desktop/index')
      await desktop.installDesktop()
      bridge = desktop
    } catch (e) {
      console.error('desktop init failed', e)
      // The key is known to live in the credential store: fail the start rather than let the
      // key store make a new key that can never open the sealed database.
      if (getKeyHolder() === null && keychainMarked()) setKeyHolder(failingKeyHolder(e))
    }
  }

  const router = createAppRouter()
  let announced = false
  trackFirstNavigation(router, () => {
    if (announced) return
    announced = true
    window.dispatchEvent(new Event('quvo:ready'))
  })
  app.use(router)
  bridge?.startDesktop(router)

  await setLocale(initialLocale()).catch(() => {})
  stopInterim()
  interim.app?.unmount()
  app.mount('#app')
}

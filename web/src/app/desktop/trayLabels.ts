import { watch } from 'vue'

import { i18n } from '../i18n'

/**
 * Sends the tray menu texts in the current language, now and whenever they change. A pair is
 * sent once: neither a repeat nor a failed send is sent again until the texts change.
 */
export function watchTrayLabels(send: (labels: { open: string; quit: string }) => Promise<unknown>): void {
  let last: string | null = null
  watch(
    () => [i18n.global.t('desktop.trayOpen'), i18n.global.t('desktop.trayQuit')] as const,
    ([open, quit]) => {
      const key = open + '\u0000' + quit
      if (key === last) return
      last = key
      send({ open, quit }).catch(() => {})
    },
    { immediate: true },
  )
}

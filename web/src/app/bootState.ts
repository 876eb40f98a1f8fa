import { reactive } from 'vue'
import type { Router } from 'vue-router'

/** How the router's first navigation ended; the frame shows the routes only once it has. */
export const firstNavigation = reactive({
  state: 'pending' as 'pending' | 'done' | 'failed',
  error: '',
})

/** Records the first navigation's outcome and calls `settled` once, whichever it was. */
export function trackFirstNavigation(router: Router, settled: () => void): void {
  router.isReady().then(
    () => {
      firstNavigation.state = 'done'
      settled()
    },
    (e: unknown) => {
      firstNavigation.state = 'failed'
      firstNavigation.error = e instanceof Error ? e.message : String(e)
      settled()
    },
  )
}

import { reactive } from 'vue'
import { isNavigationFailure, NavigationFailureType, type Router } from 'vue-router'

/** How the router's first navigation ended; the frame shows the routes only once it has. */
export const firstNavigation = reactive({
  state: 'pending' as 'pending' | 'done' | 'failed',
  error: '',
})

// A navigation dropped for a newer one (a link, second launch or shortcut during the boot)
// hands the first settling over to that newer navigation.
const OVERTAKEN = NavigationFailureType.aborted | NavigationFailureType.cancelled

/** Records the first navigation's outcome and calls `settled` once, whichever it was. */
export function trackFirstNavigation(router: Router, settled: () => void): void {
  const wait = (): void => {
    router.isReady().then(
      () => {
        firstNavigation.state = 'done'
        settled()
      },
      (e: unknown) => {
        if (isNavigationFailure(e, OVERTAKEN)) return wait()
        firstNavigation.state = 'failed'
        firstNavigation.error = e instanceof Error ? e.message : String(e)
        settled()
      },
    )
  }
  wait()
}

import { defineStore } from 'pinia'
import { ref, watch } from 'vue'

import { sleep } from '../app/timing'
import { useChatStore } from '../messaging/chatStore'
import { useSettingsStore } from '../messaging/settingsStore'
import { currentClient, useAuthStore } from './authStore'

export const IDLE_CHECK_MS = 10_000
export const ACTIVITY_STEP_MS = 1_000
export const FLUSH_WAIT_MS = 1_500
export const MINUTE_MS = 60_000
export const DEFAULT_AUTO_LOCK_MIN = 5
const ACTIVITY_EVENTS = ['pointerdown', 'keydown', 'wheel', 'touchstart', 'mousemove'] as const

let callPhase: () => string = () => 'idle'

/** Registers where the idle lock reads the call phase; it never locks during a call. */
export function setCallPhaseSource(read: () => string): void {
  callPhase = read
}

/** How the page reloads itself into the lock screen (replaced in tests). */
export const pageReload = { run: (): void => location.reload() }

function autoLockMinutes(): number {
  const value = useSettingsStore().autoLockMin
  return typeof value === 'number' ? value : DEFAULT_AUTO_LOCK_MIN
}

function flushChat(): Promise<unknown> {
  return useChatStore().flushNow()
}

// Turns the passcode lock on and off, and locks an idle page; the frame creates it at start.
export const useLockStore = defineStore('lock', () => {
  const enabled = ref(false)
  const auth = useAuthStore()

  let lastActivity = 0
  let recordedAt = 0
  let check: ReturnType<typeof setInterval> | null = null

  function onActivity(): void {
    const now = Date.now()
    if (now - recordedAt < ACTIVITY_STEP_MS) return
    recordedAt = now
    lastActivity = now
  }

  function idleCheck(): void {
    const minutes = autoLockMinutes()
    if (minutes === 0 || Date.now() - lastActivity < minutes * MINUTE_MS) return
    const phase = callPhase()
    if (phase !== 'idle' && phase !== 'ended') return
    void lockNow()
  }

  function arm(): void {
    const active = enabled.value && autoLockMinutes() > 0 && auth.status === 'ready'
    if (active && check === null) {
      lastActivity = Date.now()
      for (const name of ACTIVITY_EVENTS) window.addEventListener(name, onActivity, { passive: true })
      check = setInterval(idleCheck, IDLE_CHECK_MS)
    } else if (!active && check !== null) {
      clearInterval(check)
      check = null
      for (const name of ACTIVITY_EVENTS) window.removeEventListener(name, onActivity)
    }
  }

  async function refresh(): Promise<void> {
    enabled.value = await currentClient().lockEnabled()
    arm()
  }

  /** Saves pending chat state (at most 1.5 s) and reloads; the page comes back locked. */
  async function lockNow(): Promise<void> {
    if (!enabled.value) return
    await Promise.race([flushChat().catch(() => undefined), sleep(FLUSH_WAIT_MS)])
    pageReload.run()
  }

  async function enable(passcode: string): Promise<void> {
    await currentClient().enableLock(passcode)
    await refresh()
  }

  async function disable(passcode: string): Promise<void> {
    await currentClient().disableLock(passcode)
    await refresh()
  }

  function change(oldPasscode: string, newPasscode: string): Promise<void> {
    return currentClient().changePasscode(oldPasscode, newPasscode)
  }

  watch(autoLockMinutes, arm)
  watch(
    () => auth.status,
    (status) => {
      if (status === 'ready') refresh().catch((e: unknown) => console.error('lock state unreadable', e))
      else arm()
    },
    { immediate: true },
  )

  return { enabled, refresh, lockNow, enable, disable, change }
})

// When the page may reload itself for a new build: nothing the user is doing may be lost.
import { reactive } from 'vue'

/**
 * Work that a reload would lose, read from stores that register here. Until a store exists its
 * answer is "idle".
 */
export interface BusySources {
  callPhase: () => string
  backupBusy: () => boolean
  voiceRecording: () => boolean
  signinCodeSent: () => boolean
  sendingMessages: () => boolean
  flushNow: () => Promise<void>
}

const idle: BusySources = {
  callPhase: () => 'idle',
  backupBusy: () => false,
  voiceRecording: () => false,
  signinCodeSent: () => false,
  sendingMessages: () => false,
  flushNow: async () => {},
}

export const busySources: BusySources = reactive({ ...idle })

/** Reloads the page; tests replace it. */
export const page = { reload: () => location.reload() }

/** A store reports its part; the returned function puts the "idle" answer back. */
export function registerBusySources(part: Partial<BusySources>): () => void {
  Object.assign(busySources, part)
  return () => {
    for (const key of Object.keys(part) as (keyof BusySources)[]) {
      ;(busySources as unknown as Record<string, unknown>)[key] = idle[key]
    }
  }
}

export function inCall(status: string, callPhase: string): boolean {
  return status === 'ready' && callPhase !== 'idle' && callPhase !== 'ended'
}

export interface ReloadState {
  reloading: boolean
  offered: string
  status: string
  callPhase: string
  transferPhase: string
  sending: boolean
  backupBusy: boolean
  recording: boolean
  codeSent: boolean
  dialogOpen: boolean
  hidden: boolean
  typing: boolean
}

/** Whether an automatic reload loses nothing now. */
export function mayReload(s: ReloadState): boolean {
  if (s.reloading || !s.offered) return false
  if (inCall(s.status, s.callPhase)) return false
  if (s.status === 'ready' && (s.transferPhase !== 'idle' || s.sending)) return false
  if (s.backupBusy || s.recording || s.codeSent) return false
  if (s.dialogOpen) return false
  return s.hidden || !s.typing
}

export function dialogOpen(doc: Document): boolean {
  return doc.querySelector('.modal-backdrop, [role="dialog"]') !== null
}

/** The focused element holds text being written, or is a selection list. */
export function userTyping(doc: Document): boolean {
  const el = doc.activeElement as HTMLElement | null
  if (!el) return false
  const tag = el.tagName
  if (tag === 'SELECT') return true
  if (tag === 'INPUT' || tag === 'TEXTAREA') return (el as HTMLInputElement).value.trim() !== ''
  if (el.isContentEditable) return (el.textContent ?? '').trim() !== ''
  return false
}

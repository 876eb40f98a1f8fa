import { EngineScheduling } from './engine/scheduling'

export { failureCode, OUTBOX_INTERVAL_MS, TRANSIENT_CODES } from './engine/core'
export { type ScheduledCopy, type ScheduledCreate, ScheduleError } from './engine/scheduling'
export type {
  CallSignalEvent,
  EngineCallbacks,
  EngineGroups,
  EngineTransport,
  FrameData,
  MessageEngineOptions,
  PeerZone,
  PrefsRecord,
  SendOptions,
  StoryEvent,
  TextOptions,
  TransmitOptions,
} from './engine/types'

/**
 * Turns messages into encrypted sends and deliveries back into messages and their effects. Every
 * change to a stored message or to the engine's stored lists runs on one serial queue, shared by
 * the inbound deliveries and the sending side, so neither side overwrites the other's update.
 *
 * The work is split by path under `engine/`: core state and queue, outbox, control senders,
 * deletion, pending lists, inbound, dispatch, typing and live shares, profile distribution,
 * scheduled messages.
 */
export class MessageEngine extends EngineScheduling {

  /** Run when the socket reaches "open". */
  async onConnected(): Promise<void> {
    this.retryKept().catch((err) => this.report(err))
    try {
      await this.crypto.refillKeys()
    } catch (err) {
      this.report(err)
    }
    await this.flushOutbox()
    await this.flushDeleteOutbox()
    if (this.prefsUnsent) this.syncPrefs(this.prefsUnsent).catch((err) => this.report(err))
    this.syncMine()
  }
}

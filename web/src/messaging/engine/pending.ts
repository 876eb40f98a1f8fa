import { applyCtlTo, type ControlAction, WEEK_MS } from '../controlRules'
import type { Delivery } from '../delivery'
import { megolmSessionId } from '../messageCrypto'
import type { Message } from '../records'
import { KV } from './core'
import { EngineDeletion } from './deletion'

const PENDING_MEGOLM_MAX = 1_000
const PENDING_CTL_MAX = 500

/** Deliveries waiting for their room key and controls waiting for their target. */
export abstract class EnginePending extends EngineDeletion {
  protected async addPending(d: Delivery): Promise<void> {
    const list = await this.list<Delivery>(KV.pendingMegolm)
    list.push(d)
    await this.db.setKV(KV.pendingMegolm, list.slice(-PENDING_MEGOLM_MAX))
  }

  protected async retryPending(sessionId: string): Promise<void> {
    const list = await this.list<Delivery>(KV.pendingMegolm)
    const rest: Delivery[] = []
    let any = false
    for (const d of list) {
      if (megolmSessionId(d.ciphertext) !== sessionId) {
        rest.push(d)
        continue
      }
      any = true
      let plaintext: string
      try {
        plaintext = await this.decrypt(d)
      } catch {
        await this.storeUndecryptable(d)
        continue
      }
      try {
        await this.processPlaintext(d, plaintext)
      } catch (err) {
        this.report(err)
      }
    }
    if (any) await this.db.setKV(KV.pendingMegolm, rest)
  }

  protected async addPendingCtl(a: ControlAction): Promise<void> {
    const fresh = (await this.list<ControlAction>(KV.pendingCtl)).filter((x) => x.ts >= this.now() - WEEK_MS)
    fresh.push(a)
    await this.db.setKV(KV.pendingCtl, fresh.slice(-PENDING_CTL_MAX))
    this.ctlPending = true
  }

  protected async applyPendingCtl(m: Message): Promise<void> {
    if (this.ctlPending === false) return
    const list = await this.list<ControlAction>(KV.pendingCtl)
    this.ctlPending = list.length > 0
    const mine = list.filter((a) => a.target === m.id)
    if (!mine.length) return
    for (const a of mine.sort((x, y) => x.ts - y.ts)) applyCtlTo(m, a, this.me)
    const rest = list.filter((a) => a.target !== m.id)
    await this.db.setKV(KV.pendingCtl, rest)
    this.ctlPending = rest.length > 0
  }

  protected override async dropPendingCtl(ids: string[]): Promise<void> {
    if (this.ctlPending === false || !ids.length) return
    const list = await this.list<ControlAction>(KV.pendingCtl)
    const gone = new Set(ids)
    const rest = list.filter((a) => !gone.has(a.target))
    if (rest.length !== list.length) await this.db.setKV(KV.pendingCtl, rest)
    this.ctlPending = rest.length > 0
  }

  protected abstract decrypt(d: Delivery): Promise<string>

  protected abstract processPlaintext(d: Delivery, plaintext: string): Promise<void>

  protected abstract storeUndecryptable(d: Delivery): Promise<void>
}

import { defineStore } from 'pinia'
import { shallowRef } from 'vue'

import type { PollBody } from '../../messaging/bodies'
import type { HistoryBundle } from '../../messaging/historyBundle'
import type { DeleteMode } from './deleteTexts'

/** What each dialog is opened with, and what it answers (null when closed without a result). */
export interface DialogKinds {
  forward: { props: { count: number }; result: string[] }
  live: { props: { conv: string }; result: true }
  schedule: { props: { conv: string; text: string }; result: true }
  theme: { props: { conv: string; peerName: string; canShare: boolean }; result: true }
  history: { props: { body: HistoryBundle; restricted?: boolean }; result: true }
  delete: {
    props: { mode: DeleteMode; count?: number; peerName?: string; canForAll: boolean; defaultForAll?: boolean; group?: boolean }
    result: { forAll: boolean }
  }
  whisper: { props: { members: { id: string; name: string }[]; selected: string[] }; result: string[] }
  edit: { props: { body: Record<string, unknown> }; result: string }
  timer: { props: { ttl?: number }; result: number }
  poll: { props: Record<string, never>; result: PollBody }
  restrict: { props: { restricted: boolean; chatAdmin: boolean }; result: boolean }
  media: { props: { files: File[] }; result: { original: boolean; spoiler: boolean } }
}

export type DialogKind = keyof DialogKinds

export interface OpenDialog<K extends DialogKind = DialogKind> {
  kind: K
  props: DialogKinds[K]['props']
  /** Settles the request once; later answers are ignored. */
  answer(result: DialogKinds[K]['result'] | null): void
}

/**
 * The chat screen's open dialog: one at a time, opening another answers the open one with null.
 * A store, so the screen's handlers and the dialogs' host share it.
 */
export const useChatDialogsStore = defineStore('chatDialogs', () => {
  const current = shallowRef<OpenDialog | null>(null)

  function open<K extends DialogKind>(kind: K, props: DialogKinds[K]['props']): Promise<DialogKinds[K]['result'] | null> {
    current.value?.answer(null)
    return new Promise((resolve) => {
      let settled = false
      const request: OpenDialog<K> = {
        kind,
        props,
        answer(result) {
          if (settled) return
          settled = true
          if (current.value === (request as OpenDialog)) current.value = null
          resolve(result)
        },
      }
      current.value = request as OpenDialog
    })
  }

  /** Closes whatever dialog is open, as leaving the chat does. */
  function closeAll(): void {
    current.value?.answer(null)
  }

  return { current, open, closeAll }
})

export const openDialog: ReturnType<typeof useChatDialogsStore>['open'] = (kind, props) => useChatDialogsStore().open(kind, props)

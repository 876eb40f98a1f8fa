import { defineStore } from 'pinia'
import { computed, ref } from 'vue'

export interface Announcement {
  id: string
  title?: string
  body: string
}

export type UnreadSink = (count: number) => void

let unreadSink: UnreadSink | null = null

/** Registers where the unread total goes (the tray inside the shell). */
export function setUnreadSink(sink: UnreadSink | null): void {
  unreadSink = sink
}

export function getUnreadSink(): UnreadSink | null {
  return unreadSink
}

export const useChatStore = defineStore('chat', () => {
  const totalUnread = computed(() => 0)
  const announcements = ref<Announcement[]>([])
  let notificationClick: ((conv: string) => void) | null = null

  /** Sets what a click on a message notification does (browsers report clicks; the shell not). */
  function onNotificationClick(handler: (conv: string) => void): void {
    notificationClick = handler
  }
  async function init(): Promise<void> {}
  function clear(): void {
    announcements.value = []
  }

  return { totalUnread, announcements, onNotificationClick, init, clear }
})

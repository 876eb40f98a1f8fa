export type MuteMode = 'off' | 'all' | 'mentions'

export interface ChatFolder {
  id: string
  name: string
  order: number
  include: string[]
  exclude: string[]
  chats: string[]
  excluded: string[]
  deleted?: boolean
}

export interface FolderChat {
  id: string
  kind: 'direct' | 'group'
  unread: number
  mentions: number
  muted: boolean
  isContact: boolean
}

/** Whether a chat belongs to a folder by the folder's lists and rules. */
export function folderMatches(folder: ChatFolder, chat: FolderChat): boolean {
  if (folder.deleted) return false
  if (folder.chats.includes(chat.id)) return true
  if (folder.excluded.includes(chat.id)) return false
  const unread = chat.unread > 0 || chat.mentions > 0
  if (folder.exclude.includes('muted') && chat.muted) return false
  if (folder.exclude.includes('read') && !unread) return false
  return folder.include.some((rule) => {
    switch (rule) {
      case 'contacts':
        return chat.kind === 'direct' && chat.isContact
      case 'non_contacts':
        return chat.kind === 'direct' && !chat.isContact
      case 'groups':
        return chat.kind === 'group'
      case 'unread':
        return unread
      case 'muted':
        return chat.muted
    }
    return false
  })
}

/** Whether a message notifies under a chat's mute mode. */
export function notifyForMode(mode: MuteMode, m: { mentionsMe: boolean; repliesToMe: boolean }): boolean {
  if (mode === 'off') return true
  if (mode === 'all') return false
  return m.mentionsMe || m.repliesToMe
}

// The one reset of everything an account leaves in the page: run when the session ends by
// sign-out, account deletion or a lost session.
import { useAvatarsStore } from '../chat/avatarsStore'
import { useProfileStore } from '../chat/profileStore'
import { useContactsStore } from '../contacts/contactsStore'
import { useGroupLinksStore } from '../contacts/groupLinksStore'
import { useListsStore } from '../contacts/listsStore'
import { useTransferStore } from '../contacts/transferStore'
import { useVerifyStore } from '../contacts/verifyStore'
import { useChatStore } from '../messaging/chatStore'
import { useExtrasStore } from '../messaging/extrasStore'
import { useHiddenStore } from '../messaging/hiddenStore'
import { useV2miscStore } from '../messaging/v2miscStore'
import { useBackupStore } from './backup/backupStore'
import { useStoriesStore } from './storiesStore'
import { useTimeStore } from './timeStore'

type Step = () => void | Promise<void>

const before = new Set<Step>()

/** Work that must end with the session before the stores empty, such as a call still held. */
export function beforeAccountReset(step: Step): () => void {
  before.add(step)
  return () => before.delete(step)
}

function clearOf(store: object): void {
  const own = (store as { clear?: () => void }).clear
  if (typeof own === 'function') own()
}

/** Empties every per-account store through its own clear; one failing clear stops no other. */
export async function resetAccount(): Promise<void> {
  for (const step of [...before]) {
    try {
      await step()
    } catch {
      // the session is over either way
    }
  }
  const steps: Step[] = [
    () => clearOf(useChatStore()),
    () => clearOf(useContactsStore()),
    () => clearOf(useListsStore()),
    () => clearOf(useTimeStore()),
    () => clearOf(useProfileStore()),
    () => clearOf(useAvatarsStore()),
    () => clearOf(useVerifyStore()),
    () => clearOf(useTransferStore()),
    () => clearOf(useStoriesStore()),
    () => useBackupStore().reset(),
    () => clearOf(useExtrasStore()),
    () => clearOf(useHiddenStore()),
    () => clearOf(useV2miscStore()),
    () => clearOf(useGroupLinksStore()),
  ]
  for (const step of steps) {
    try {
      await step()
    } catch {
      // keep clearing the rest
    }
  }
}

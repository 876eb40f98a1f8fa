// States of the real chat list that need a press or some typing: reached the way a user would.
import { useUiStore } from '../app/uiStore'
import { useListsStore } from '../contacts/listsStore'
import { useChatStore } from '../messaging/chatStore'
import type { Message } from '../messaging/records'
import { NOW } from './seed'

const frame = () => new Promise((r) => requestAnimationFrame(() => setTimeout(r, 0)))

async function until(pick: () => Element | null | undefined): Promise<HTMLElement> {
  for (let i = 0; i < 100; i++) {
    const el = pick()
    if (el) return el as HTMLElement
    await frame()
  }
  throw new Error('gallery scene: element never appeared')
}

async function press(selector: string, text?: string): Promise<void> {
  const el = await until(() =>
    [...document.querySelectorAll(selector)].find((e) => text === undefined || e.textContent?.trim() === text),
  )
  el.click()
  await frame()
}

async function type(selector: string, value: string): Promise<void> {
  const input = (await until(() => document.querySelector(selector))) as HTMLInputElement
  input.value = value
  input.dispatchEvent(new Event('input'))
  await new Promise((r) => setTimeout(r, 300))
  await frame()
}

/** The scenes before the stores are shown: what they hold. */
export function prepareScene(section: string): void {
  const chat = useChatStore()
  if (section === 'list-empty') {
    for (const id of Object.keys(chat.conversations)) delete chat.conversations[id]
    useListsStore().folders = {}
  }
  if (section === 'list-nomatch') {
    useListsStore().activeFolder = 'f_family'
    chat.filter = 'groups'
  }
  if (section === 'list-search') {
    const hit = (id: string, conv: string, text: string): Message => ({
      id, conv_id: conv, sender_user: 'u_mia', sender_device: 'd', type: 'text', body: { text }, ts: NOW, status: 'received',
    })
    chat.searchMessages = async () => [
      hit('m1', 'u:u_mia', 'Meet me at the station at nine'),
      hit('m2', 'g:g_team', 'The new icons look great, Mia'),
    ]
  }
}

/** The scenes after the frame is shown: a palette typed into, the folder editor in each mode. */
export async function playScene(section: string): Promise<void> {
  if (section === 'list-search' || section === 'list-search-user') {
    useUiStore().searchOpen = true
    await type('.palette input', section === 'list-search' ? 'mi' : '@mia')
  }
  if (section.startsWith('list-editor')) {
    await press('.folder-tabs .edit')
    if (section === 'list-editor') return
    await press('.folder-list .row .name', 'Work')
    if (section === 'list-editor-pick') await press('[data-list="chats"] button')
  }
}

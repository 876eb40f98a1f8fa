import '../app/global.css'

import { createPinia } from 'pinia'
import { createApp } from 'vue'
import { createMemoryHistory, createRouter } from 'vue-router'

import { i18n } from '../app/i18n'
import { LOCALE_KEY } from '../app/locales'
import { setAvatarsEnv } from '../chat/avatarsStore'
import { setProfileClient } from '../chat/profileStore'
import { setSessionClient } from '../net/authStore'
import { fakeAuthClient } from '../net/testing/fakeAuthClient'
import { galleryRoutes } from './frame'
import GalleryApp from './GalleryApp.vue'
import { seedChat } from './chatSamples'
import { playScene, prepareScene } from './listScenes'
import { installGalleryPeople, seedPeople } from './people'
import { seedLists } from './listSeed'
import { pictureBytes, seedStores } from './seed'

// Developers' gallery: real components over seeded stores, chosen by the query
// (section, theme, dir, path). Never part of a shipped build.
const query = new URLSearchParams(location.search)
const section = query.get('section') ?? 'tokens'
const theme = query.get('theme') === 'light' ? 'light' : 'dark'
document.documentElement.dataset.theme = theme
// the settings store owns the page's theme once it starts
localStorage.setItem('quvo.theme', theme)
document.documentElement.dir = query.get('dir') === 'rtl' ? 'rtl' : 'ltr'
// a right-to-left picture may ask for a language that reads that way
const lang = query.get('lang')
if (lang) localStorage.setItem(LOCALE_KEY, lang)
else localStorage.removeItem(LOCALE_KEY)

// No server behind the gallery: every client the stores reach is a stand-in that answers at once.
setSessionClient(fakeAuthClient())
installGalleryPeople()
const pictures = await pictureBytes()
const offline = {
  profiles: {
    load: async () => {},
    profile: () => undefined,
    avatar: async (id: string) => pictures[id] ?? null,
    ensureMine: async () => 'ok' as const,
    update: async () => {},
    refresh: async () => {},
    forget: async () => {},
    knownUsers: () => [],
  },
  user: null,
  socket: null,
  on: () => () => {},
}
setAvatarsEnv({ client: () => offline })
setProfileClient({
  user: null,
  api: new Proxy({}, { get: () => () => new Promise(() => {}) }) as never,
})

const pinia = createPinia()
const router = createRouter({ history: createMemoryHistory(), routes: galleryRoutes })
const app =
  section === 'composer' ? createApp((await import('./ComposerSample.vue')).default) : createApp(GalleryApp, { section })
app.use(pinia).use(i18n).use(router)

async function start(): Promise<void> {
  if (section === 'bench') {
    const { runBench } = await import('./bench')
    ;(window as unknown as { __bench: unknown }).__bench = runBench(document.getElementById('gallery')!)
    ;(window as unknown as { __galleryReady: boolean }).__galleryReady = true
    return
  }
  await seedStores()
  seedPeople()
  if (section === 'frame' || section === 'bubbles') seedChat()
  // the chat store brings the settings store, which sets the page's direction from the language
  const list = section.startsWith('list-')
  if (section === 'frame' || section === 'listparts' || list) seedLists()
  if (list) prepareScene(section)
  await router.push(query.get('path') ?? '/chats')
  app.mount('#gallery')
  await router.isReady()
  if (list) await playScene(section)
  // the catalogue sets the page's direction when it loads; the gallery's choice wins
  document.documentElement.dir = query.get('dir') === 'rtl' ? 'rtl' : 'ltr'
  ;(window as unknown as { __galleryReady: boolean }).__galleryReady = true
}
void start()

import type { RouteRecordRaw } from 'vue-router'

import ShellView from '../app/ShellView.vue'
import ChatList from '../chat/ChatList.vue'
import EmptyMain from '../chat/EmptyMain.vue'
import WorldClock from '../me/WorldClock.vue'
import SampleList from './SampleList.vue'
import SampleMain from './SampleMain.vue'

/** The frame with sample panes, the routes the gallery's frame section shows. */
export const galleryRoutes: RouteRecordRaw[] = [
  {
    path: '/',
    component: ShellView,
    children: [
      { path: 'chats', components: { list: SampleList, main: SampleMain }, meta: { tab: 'chats' } },
      { path: 'chats/:conv', components: { list: SampleList, main: SampleMain }, meta: { tab: 'chats', detail: true } },
      // the real chat list over seeded stores
      { path: 'list', components: { list: ChatList, main: EmptyMain }, meta: { tab: 'chats' } },
      { path: 'world', components: { list: ChatList, main: WorldClock }, meta: { tab: 'world', detail: true } },
    ],
  },
  { path: '/:pathMatch(.*)*', redirect: '/chats' },
]

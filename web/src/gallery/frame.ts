import type { RouteRecordRaw } from 'vue-router'

import ShellView from '../app/ShellView.vue'
import ChatView from '../chat/ChatView.vue'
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
      // the real chat screen over seeded messages of every kind
      { path: 'live/:conv', components: { list: SampleList, main: ChatView }, meta: { tab: 'chats', detail: true } },
    ],
  },
  { path: '/:pathMatch(.*)*', redirect: '/chats' },
]

import type { RouteRecordRaw } from 'vue-router'

import ShellView from '../app/ShellView.vue'
import ChatView from '../chat/ChatView.vue'
import AddContact from '../contacts/AddContact.vue'
import ContactDetail from '../contacts/ContactDetail.vue'
import ContactsList from '../contacts/ContactsList.vue'
import JoinGroup from '../contacts/JoinGroup.vue'
import NewGroup from '../contacts/NewGroup.vue'
import RequestsView from '../contacts/RequestsView.vue'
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
      { path: 'contacts', components: { list: ContactsList, main: SampleMain }, meta: { tab: 'contacts' } },
      ...(
        [
          ['contacts/add', AddContact],
          ['add', AddContact],
          ['contacts/requests', RequestsView],
          ['contacts/new-group', NewGroup],
          ['contacts/u/:userId', ContactDetail],
        ] as const
      ).map(
        ([path, main]): RouteRecordRaw => ({ path, components: { list: ContactsList, main }, meta: { tab: 'contacts', detail: true } }),
      ),
      { path: 'join', components: { list: SampleList, main: JoinGroup }, meta: { tab: 'chats', detail: true } },
      // the real chat list over seeded stores
      { path: 'list', components: { list: ChatList, main: EmptyMain }, meta: { tab: 'chats' } },
      { path: 'world', components: { list: ChatList, main: WorldClock }, meta: { tab: 'world', detail: true } },
      // the real chat screen over seeded messages of every kind
      { path: 'live/:conv', components: { list: SampleList, main: ChatView }, meta: { tab: 'chats', detail: true } },
    ],
  },
  { path: '/:pathMatch(.*)*', redirect: '/chats' },
]

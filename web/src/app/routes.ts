import type { RouteRecordRaw } from 'vue-router'

import ChatList from '../chat/ChatList.vue'
import EmptyMain from '../chat/EmptyMain.vue'
import AuthView from '../net/AuthView.vue'
import ShellView from './ShellView.vue'

declare module 'vue-router' {
  interface RouteMeta {
    public?: boolean
    tab?: 'chats' | 'contacts' | 'world' | 'me'
    detail?: boolean
  }
}

const ChatView = () => import('../chat/ChatView.vue')
const ContactsList = () => import('../contacts/ContactsList.vue')
const AddContact = () => import('../contacts/AddContact.vue')
const JoinGroup = () => import('../contacts/JoinGroup.vue')
const RequestsView = () => import('../contacts/RequestsView.vue')
const NewGroup = () => import('../contacts/NewGroup.vue')
const ContactDetail = () => import('../contacts/ContactDetail.vue')
const WorldClock = () => import('../me/WorldClock.vue')
const MeMenu = () => import('../me/MeMenu.vue')
const MeSection = () => import('../me/MeSection.vue')

const ME_SECTIONS = 'profile|link|privacy|devices|security|preferences|blocked|account|backup|stories'

export const routes: RouteRecordRaw[] = [
  { path: '/login', name: 'login', component: AuthView, meta: { public: true } },
  { path: '/register', name: 'register', component: AuthView, meta: { public: true } },
  { path: '/reset', name: 'reset', component: AuthView, meta: { public: true } },
  {
    path: '/',
    component: ShellView,
    children: [
      { path: '', redirect: '/chats' },
      { path: 'chats', components: { list: ChatList, main: EmptyMain }, meta: { tab: 'chats' } },
      {
        path: 'chats/:conv',
        components: { list: ChatList, main: ChatView },
        meta: { tab: 'chats', detail: true },
      },
      { path: 'contacts', components: { list: ContactsList, main: EmptyMain }, meta: { tab: 'contacts' } },
      {
        path: 'contacts/add',
        components: { list: ContactsList, main: AddContact },
        meta: { tab: 'contacts', detail: true },
      },
      { path: 'add', components: { list: ContactsList, main: AddContact }, meta: { tab: 'contacts', detail: true } },
      { path: 'join', components: { list: ChatList, main: JoinGroup }, meta: { tab: 'chats', detail: true } },
      {
        path: 'contacts/requests',
        components: { list: ContactsList, main: RequestsView },
        meta: { tab: 'contacts', detail: true },
      },
      {
        path: 'contacts/new-group',
        components: { list: ContactsList, main: NewGroup },
        meta: { tab: 'contacts', detail: true },
      },
      {
        path: 'contacts/u/:userId',
        components: { list: ContactsList, main: ContactDetail },
        meta: { tab: 'contacts', detail: true },
      },
      { path: 'world', components: { list: ChatList, main: WorldClock }, meta: { tab: 'world', detail: true } },
      { path: 'me', components: { list: MeMenu, main: EmptyMain }, meta: { tab: 'me' } },
      {
        path: `me/:section(${ME_SECTIONS})`,
        components: { list: MeMenu, main: MeSection },
        meta: { tab: 'me', detail: true },
      },
    ],
  },
  { path: '/:pathMatch(.*)*', redirect: '/chats' },
]

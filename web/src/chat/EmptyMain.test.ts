import { mount } from '@vue/test-utils'
import { afterEach, expect, it } from 'vitest'

import { i18n, setLocale } from '../app/i18n'
import EmptyMain from './EmptyMain.vue'

afterEach(async () => {
  await setLocale('en')
})

it('keeps the English tagline left to right on a right-to-left page, with the pick line in the locale', async () => {
  await setLocale('ar')
  const w = mount(EmptyMain, { global: { plugins: [i18n] } })
  const tagline = w.get('.tagline')
  expect(tagline.text()).toBe('Private messages and calls, encrypted end to end.')
  // otherwise the full stop lands at the start of the line
  expect([tagline.attributes('dir'), tagline.attributes('lang')]).toEqual(['ltr', 'en'])
  expect(w.get('.pick').text()).toBe(i18n.global.t('chat.pickConversation'))
  expect(w.get('.pick').text()).not.toBe('Choose a chat to start messaging.')
})

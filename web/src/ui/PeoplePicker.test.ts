import { mount } from '@vue/test-utils'
import { createPinia, setActivePinia } from 'pinia'
import { beforeEach, describe, expect, it } from 'vitest'

import { i18n } from '../app/i18n'
import { useAvatarsStore } from '../chat/avatarsStore'
import { useContactsStore } from '../contacts/contactsStore'
import PeoplePicker from './PeoplePicker.vue'

const contact = (user_id: string, display_name: string, alias = '') => ({
  user_id,
  username: '',
  display_name,
  alias,
  blocked: false,
})

let pinia: ReturnType<typeof createPinia>

beforeEach(() => {
  pinia = createPinia()
  setActivePinia(pinia)
})

function book(value: unknown): void {
  ;(useContactsStore() as unknown as { contacts: unknown }).contacts = value
}

function picker(value: string[] = []) {
  return mount(PeoplePicker, { props: { modelValue: value }, global: { plugins: [pinia, i18n] } })
}

describe('PeoplePicker', () => {
  it('lists nobody until contacts exist', () => {
    const w = picker()
    expect(w.findAll('li')).toHaveLength(0)
    expect(w.find('.empty').exists()).toBe(true)
  })

  it('filters by name without regard to case and lists each contact with avatar and name', async () => {
    book({
      u1: contact('u1', 'Mia Park'),
      u2: contact('u2', 'Élan Vert'),
      u3: contact('u3', 'Marco', 'Dad'),
    })
    useAvatarsStore().names.u2 = 'Élan'
    const w = picker()
    expect(w.findAll('bdi').map((b) => b.text())).toEqual(['Dad', 'Élan', 'Mia Park'])
    expect(w.findAll('.avatar')).toHaveLength(3)
    await w.get('input[type=search]').setValue('  AR')
    expect(w.findAll('bdi').map((b) => b.text())).toEqual(['Dad', 'Mia Park'])
    await w.get('input[type=search]').setValue('élan')
    expect(w.findAll('bdi').map((b) => b.text())).toEqual(['Élan'])
    await w.get('input[type=search]').setValue('zzz')
    expect(w.findAll('li')).toHaveLength(0)
    expect(w.find('.empty').exists()).toBe(true)
  })

  it('adds a ticked id once and removes an unticked one', async () => {
    // the book as a plain list of server users works the same
    book([
      { id: 'u1', username: 'mia', display_name: 'Mia' },
      { id: 'u2', username: '', display_name: 'Bea' },
      { username: 'no_id', display_name: 'Nobody' },
    ])
    const w = picker(['u1', 'u1'])
    const boxes = w.findAll('input[type=checkbox]')
    expect(boxes.map((b) => (b.element as HTMLInputElement).checked)).toEqual([false, true])
    await boxes[0]!.setValue(true)
    await boxes[1]!.setValue(false)
    expect(w.emitted('update:modelValue')).toEqual([[['u1', 'u2']], [[]]])
  })
})

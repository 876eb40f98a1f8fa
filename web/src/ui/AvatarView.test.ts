import { mount } from '@vue/test-utils'
import { createPinia, setActivePinia } from 'pinia'
import { beforeEach, describe, expect, it } from 'vitest'

import { useAvatarsStore } from '../chat/avatarsStore'
import Avatar from './Avatar.vue'
import Name from './Name.vue'

beforeEach(() => {
  setActivePinia(createPinia())
})

describe('Avatar', () => {
  it('shows initials on the palette colour of the id, a circle for people and a square for groups', () => {
    const person = mount(Avatar, { props: { name: 'Mia Park', id: 'u_7f3a9c' } })
    expect(person.text()).toBe('MP')
    expect(person.get('.avatar').attributes('style')).toContain('var(--avatar-3)')
    expect(person.get('.avatar').classes()).not.toContain('group')
    const group = mount(Avatar, { props: { name: '', id: 'g_team-42', group: true, size: 'lg' } })
    expect(group.text()).toBe('?')
    expect(group.get('.avatar').attributes('style')).toContain('var(--avatar-4)')
    expect(group.get('.avatar').classes()).toContain('group')
  })

  it('shows the stored picture of a person, never for a group, and an explicit one first', async () => {
    const avatars = useAvatarsStore()
    avatars.urls.u1 = 'blob:one'
    const person = mount(Avatar, { props: { name: 'A', id: 'u1' } })
    expect(person.get('img').attributes('src')).toBe('blob:one')
    const group = mount(Avatar, { props: { name: 'A', id: 'u1', group: true } })
    expect(group.find('img').exists()).toBe(false)
    const explicit = mount(Avatar, { props: { name: 'A', id: 'u1', src: 'blob:given' } })
    expect(explicit.get('img').attributes('src')).toBe('blob:given')
  })

  it('falls back to the initials when the picture cannot be drawn, until the address changes', async () => {
    const avatars = useAvatarsStore()
    avatars.urls.u1 = 'blob:broken'
    const w = mount(Avatar, { props: { name: 'Élan Vert', id: 'u1' } })
    await w.get('img').trigger('error')
    expect(w.find('img').exists()).toBe(false)
    expect(w.text()).toBe('É')
    avatars.urls.u1 = 'blob:fixed'
    await w.vm.$nextTick()
    expect(w.get('img').attributes('src')).toBe('blob:fixed')
  })

  it('rings the avatar in the colour of a day state', () => {
    const w = mount(Avatar, { props: { name: 'A', ring: 'evening' } })
    expect(w.get('.avatar').classes()).toContain('ringed')
    expect(w.get('.avatar').attributes('style')).toContain('--ring: var(--evening)')
  })
})

describe('Name', () => {
  it('isolates the name as text, never as markup', () => {
    const w = mount(Name, { props: { text: '<b>مرحبا</b> 😀' } })
    expect(w.find('bdi').text()).toBe('<b>مرحبا</b> 😀')
    expect(w.find('b').exists()).toBe(false)
    expect(w.text()).toBe('<b>مرحبا</b> 😀')
    expect(w.attributes('title')).toBe('<b>مرحبا</b> 😀')
  })
})

import { mount } from '@vue/test-utils'
import { createPinia, setActivePinia } from 'pinia'
import { bench, describe } from 'vitest'
import { defineComponent, h } from 'vue'

import { avatarColorIndex, initials } from './avatar'
import Avatar from './Avatar.vue'
import Icon from './Icon.vue'
import { ICONS } from './icons'

// Goals: 1,000 avatars and 1,000 icons mounted in under 50 ms; initials and colour of 10,000
// names in under 5 ms. Run with `npm run bench:ui`.
const names = Array.from({ length: 10_000 }, (_, i) =>
  [`Mia Park ${i}`, `Élan Vert ${i}`, `李小龙${i}`, `سارة ${i}`, `🎉 Party ${i}`][i % 5]!,
)
const iconNames = Object.keys(ICONS)

const Many = defineComponent({
  setup() {
    return () =>
      h('div', [
        ...Array.from({ length: 1_000 }, (_, i) => h(Avatar, { name: names[i]!, id: 'u' + i, group: i % 7 === 0 })),
        ...Array.from({ length: 1_000 }, (_, i) => h(Icon, { name: iconNames[i % iconNames.length]! })),
      ])
  },
})

describe('ui kit', () => {
  bench('mount 1,000 avatars and 1,000 icons', () => {
    setActivePinia(createPinia())
    mount(Many).unmount()
  })

  bench('initials and colour of 10,000 names', () => {
    let sink = 0
    for (let i = 0; i < names.length; i++) sink += initials(names[i]!).length + avatarColorIndex('u' + i, names[i])
    if (sink < 0) throw new Error('unreachable')
  })
})

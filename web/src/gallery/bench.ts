import { createPinia } from 'pinia'
import { createApp, h, type VNode } from 'vue'

import Avatar from '../ui/Avatar.vue'
import { avatarColorIndex, initials } from '../ui/avatar'
import Icon from '../ui/Icon.vue'
import { ICONS } from '../ui/icons'

const NAMES = ['Mia Park', 'Élan Vert', '李小龙', 'سارة الأحمد', '🎉 Party Planner']

/** Milliseconds to mount and lay out 1,000 avatars and 1,000 icons, and to name and colour 10,000 people. */
function mountTimed(host: HTMLElement, render: () => VNode): number {
  const el = document.createElement('div')
  host.append(el)
  const t0 = performance.now()
  const app = createApp({ render })
  app.use(createPinia()).mount(el)
  void el.offsetHeight
  const ms = performance.now() - t0
  app.unmount()
  el.remove()
  return ms
}

export interface BenchResult {
  mountMs: number[]
  avatarsMs: number[]
  iconsMs: number[]
  namesMs: number[]
}

export function runBench(host: HTMLElement, rounds = 7): BenchResult {
  const icons = Object.keys(ICONS)
  const avatars = () =>
    Array.from({ length: 1_000 }, (_, i) => h(Avatar, { name: NAMES[i % 5]! + i, id: 'u' + i, group: i % 7 === 0 }))
  const drawings = () => Array.from({ length: 1_000 }, (_, i) => h(Icon, { name: icons[i % icons.length]! }))
  const out: BenchResult = { mountMs: [], avatarsMs: [], iconsMs: [], namesMs: [] }
  const { mountMs, namesMs } = out
  for (let r = 0; r < rounds; r++) {
    mountMs.push(mountTimed(host, () => h('div', [...avatars(), ...drawings()])))
    out.avatarsMs.push(mountTimed(host, () => h('div', avatars())))
    out.iconsMs.push(mountTimed(host, () => h('div', drawings())))

    const t1 = performance.now()
    let sink = 0
    for (let i = 0; i < 10_000; i++) {
      const name = NAMES[i % 5]! + ' ' + i
      sink += initials(name).length + avatarColorIndex('u' + i, name)
    }
    namesMs.push(performance.now() - t1)
    if (sink < 0) throw new Error('unreachable')
  }
  return out
}

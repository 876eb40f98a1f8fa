import { mount } from '@vue/test-utils'
import { describe, expect, it } from 'vitest'
import { createI18n } from 'vue-i18n'

import en from '../locales/en.json'
import HourBar from './HourBar.vue'
import { dayBar } from './time'
import TimeNode from './TimeNode.vue'

const i18n = createI18n({ legacy: false, locale: 'en', messages: { en } })
const global = { plugins: [i18n] }

describe('TimeNode', () => {
  it.each([
    [{ top: '14:05', state: 'day', label: 'Day' }, '14:05', 'day', 'Day'],
    [{ top: '03:10', state: 'asleep', label: 'Night' }, '03:10', 'night', 'Night'],
    [{ top: '3/5', group: true, label: 'Members awake now' }, '3/5', 'hollow', ''],
    [{ top: '', state: 'unknown' }, '—', 'gap', ''],
    [{}, '—', 'gap', ''],
  ])('%j shows %j with a %s point', (props, top, point, caption) => {
    const w = mount(TimeNode, { props: props as never, global })
    expect(w.get('.top').text()).toBe(top)
    expect(w.get('.point').classes()).toContain(point)
    expect(w.find('.label').exists() ? w.get('.label').text() : '').toBe(caption)
    if ('label' in props) expect(w.attributes('title')).toBe(props.label)
  })
})

describe('HourBar', () => {
  it('draws 24 cells in their states with the current hour marked, ticks and caption on request', () => {
    const cells = dayBar('UTC', Date.parse('2026-01-15T18:30:00Z'))
    const plain = mount(HourBar, { props: { cells, label: "Bea's day" } })
    const drawn = plain.findAll('.cell')
    expect(drawn).toHaveLength(24)
    expect(drawn.filter((c) => c.classes('current')).map((c) => c.attributes('data-hour'))).toEqual(['18'])
    expect(drawn[5]?.classes()).toContain('dawn')
    expect(plain.get('.cells').attributes('aria-label')).toBe("Bea's day")
    expect(plain.get('.cells').attributes('style')).toContain('block-size: 8px')
    expect(plain.find('.ticks').exists()).toBe(false)
    const full = mount(HourBar, { props: { cells, ticks: true, height: 5, caption: 'UTC' } })
    expect(full.findAll('.ticks span').map((s) => s.text())).toEqual(['0', '6', '12', '18', '24'])
    expect(full.get('.caption').text()).toBe('UTC')
    expect(full.get('.cells').attributes('style')).toContain('block-size: 5px')
  })
})

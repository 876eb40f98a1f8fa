import { afterEach, describe, expect, it } from 'vitest'

import { busySources, dialogOpen, mayReload, registerBusySources, userTyping, type ReloadState } from './reloadGate'

const base: ReloadState = {
  reloading: false,
  offered: 'new',
  status: 'ready',
  callPhase: 'idle',
  transferPhase: 'idle',
  sending: false,
  backupBusy: false,
  recording: false,
  codeSent: false,
  dialogOpen: false,
  hidden: true,
  typing: false,
}

afterEach(() => {
  document.body.innerHTML = ''
})

describe('mayReload', () => {
  it.each<[string, Partial<ReloadState>, boolean]>([
    ['an idle hidden page', {}, true],
    ['an idle visible page', { hidden: false }, true],
    ['typing in a visible page', { hidden: false, typing: true }, false],
    ['typing in a hidden page', { typing: true }, true],
    ['no offered version', { offered: '' }, false],
    ['already reloading', { reloading: true }, false],
    ['in a call', { callPhase: 'connected' }, false],
    ['a call that ended', { callPhase: 'ended' }, true],
    ['a call phase while signed out', { status: 'signed_out', callPhase: 'connected' }, true],
    ['a transfer', { transferPhase: 'sending' }, false],
    ['a transfer phase while signed out', { status: 'signed_out', transferPhase: 'sending' }, true],
    ['a message being sent', { sending: true }, false],
    ['a backup running', { backupBusy: true }, false],
    ['a voice recording', { recording: true }, false],
    ['a sign-in code sent', { status: 'signed_out', codeSent: true }, false],
    ['an open dialog', { dialogOpen: true }, false],
  ])('%s', (_name, change, want) => {
    expect(mayReload({ ...base, ...change })).toBe(want)
  })
})

describe('what the page shows', () => {
  it.each<[string, string, boolean]>([
    ['nothing focused', '<p>x</p>', false],
    ['an input with text', '<input value="hi">', true],
    ['an input with blanks', '<input value="   ">', false],
    ['a text area with text', '<textarea>draft</textarea>', true],
    ['a selection list', '<select><option>a</option></select>', true],
    ['an editable element with text', '<div contenteditable="true">draft</div>', true],
    ['a button', '<button>ok</button>', false],
  ])('typing with %s', (_name, html, want) => {
    document.body.innerHTML = html
    const el = document.body.firstElementChild as HTMLElement
    if (el.tagName !== 'P') el.focus()
    expect(userTyping(document)).toBe(want)
  })

  it('sees a dialog by its backdrop or its role', () => {
    expect(dialogOpen(document)).toBe(false)
    document.body.innerHTML = '<div class="modal-backdrop"></div>'
    expect(dialogOpen(document)).toBe(true)
    document.body.innerHTML = '<section role="dialog"></section>'
    expect(dialogOpen(document)).toBe(true)
  })

  it('reads busy states from the stores that register, idle otherwise', () => {
    expect(busySources.backupBusy()).toBe(false)
    const undo = registerBusySources({ backupBusy: () => true, callPhase: () => 'ringing' })
    expect(busySources.backupBusy()).toBe(true)
    expect(busySources.callPhase()).toBe('ringing')
    undo()
    expect(busySources.backupBusy()).toBe(false)
    expect(busySources.callPhase()).toBe('idle')
  })
})

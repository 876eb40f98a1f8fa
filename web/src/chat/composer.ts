import { reactive } from 'vue'

import { firstUrl, type LinkPreview } from '../messaging/linkPreview'
import { collectMentions, MENTION_ALL, type MentionMember, mentionSuggestions } from '../messaging/mentions'
import { maskSpoilers } from '../messaging/spoilers'

export const DRAFT_DELAY_MS = 400
export const LINK_DELAY_MS = 700
export const FIELD_MAX_PX = 180
export const MAX_SUGGESTIONS = 8

/** The special suggestion that mentions everybody. */
export const ALL_ENTRY: MentionMember = { id: MENTION_ALL, name: 'all' }

export type KeyAction = 'spoiler' | 'next' | 'prev' | 'pick' | 'closeSuggestions' | 'send' | 'cancelReply' | null

export interface KeyInput {
  key: string
  code?: string
  shiftKey: boolean
  ctrlKey: boolean
  metaKey: boolean
  isComposing: boolean
  keyCode: number
}

/** What a key press in the field does. */
export function composerKeyAction(e: KeyInput, s: { suggestions: boolean; replying: boolean }): KeyAction {
  const composing = e.isComposing || e.keyCode === 229
  if ((e.ctrlKey || e.metaKey) && e.shiftKey && (e.key.toLowerCase() === 'p' || e.code === 'KeyP')) return 'spoiler'
  if (s.suggestions) {
    if (e.key === 'ArrowDown') return 'next'
    if (e.key === 'ArrowUp') return 'prev'
    if ((e.key === 'Enter' || e.key === 'Tab') && !composing) return 'pick'
    if (e.key === 'Escape') return 'closeSuggestions'
    if (e.key === 'Enter') return null
  }
  if (e.key === 'Enter' && !e.shiftKey && !composing) return 'send'
  if (e.key === 'Escape' && s.replying && !composing) return 'cancelReply'
  return null
}

/** Up to eight suggestions: "@all" first when allowed, then the members, by the query. */
export function suggestionsFor(members: readonly MentionMember[], query: string, canMentionAll: boolean): MentionMember[] {
  return mentionSuggestions(canMentionAll ? [ALL_ENTRY, ...members] : members, query, MAX_SUGGESTIONS)
}

/** Adds a picked member once. */
export function addPicked(picked: readonly MentionMember[], m: MentionMember): MentionMember[] {
  return picked.some((p) => p.id === m.id) ? [...picked] : [...picked, m]
}

/**
 * The mention list of a text about to be sent: the picked members still written whole in it,
 * or just "@all" when it was picked, is allowed and stands in the text.
 */
export function mentionsToSend(text: string, picked: readonly MentionMember[], canMentionAll: boolean): string[] {
  const allPicked = picked.some((p) => p.id === MENTION_ALL)
  const members = picked.filter((p) => p.id !== MENTION_ALL)
  return collectMentions(text, members, canMentionAll && allPicked)
}

/** The chip's line: title (else site), then " · " and the description. */
export function chipText(p: LinkPreview): string {
  const head = p.title || p.site || ''
  return p.desc ? (head ? head + ' · ' + p.desc : p.desc) : head
}

export interface LinkChipDeps {
  enabled(): boolean
  prefetch(text: string): Promise<LinkPreview | undefined>
  setTimer(fn: () => void, ms: number): unknown
  clearTimer(h: unknown): void
}

/**
 * The link-preview chip: 700 ms after the last input the text's first address is looked up,
 * once per address; an answer for an address no longer current is dropped; a removed preview
 * stays hidden until another address appears.
 */
export class LinkChip {
  readonly state = reactive({ url: '', preview: null as LinkPreview | null, loading: false, dismissed: '' })
  private timer: unknown = null

  constructor(private readonly deps: LinkChipDeps) {}

  input(text: string): void {
    this.cancel()
    this.timer = this.deps.setTimer(() => {
      this.timer = null
      this.check(text)
    }, LINK_DELAY_MS)
  }

  private check(text: string): void {
    if (!this.deps.enabled()) return
    const url = firstUrl(text) ?? ''
    if (url === this.state.url) return
    this.state.url = url
    this.state.preview = null
    this.state.loading = false
    if (!url || url === this.state.dismissed) return
    this.state.loading = true
    this.deps.prefetch(text).then(
      (p) => this.settle(url, p ?? null),
      () => this.settle(url, null),
    )
  }

  private settle(url: string, p: LinkPreview | null): void {
    if (this.state.url !== url) return
    this.state.preview = p
    this.state.loading = false
  }

  get shown(): boolean {
    return this.deps.enabled() && (this.state.preview !== null || this.state.loading)
  }

  dismiss(): void {
    this.state.dismissed = this.state.url
    this.state.preview = null
    this.state.loading = false
  }

  /** The user removed the preview of the address the text now starts with. */
  noLink(text: string): boolean {
    return this.state.dismissed !== '' && firstUrl(text) === this.state.dismissed
  }

  cancel(): void {
    if (this.timer !== null) this.deps.clearTimer(this.timer)
    this.timer = null
  }

  reset(): void {
    this.cancel()
    Object.assign(this.state, { url: '', preview: null, loading: false, dismissed: '' })
  }
}

/** The one-line preview of the message being replied to. */
export function replyPreviewOf(
  m: { type: string; body: Record<string, unknown> },
  t: (key: string) => string,
): string {
  const b = m.body
  if (m.type === 'album') return '[' + t('media.album') + ']'
  if (typeof b.text === 'string') return maskSpoilers(b.text, b.entities)
  if (typeof b.name === 'string') return b.name
  return ''
}

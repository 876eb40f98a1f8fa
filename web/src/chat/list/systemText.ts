import { parseRestrict, parseTimer } from '../../messaging/bodies'
import { isCallLogEntry } from '../../messaging/preview'
import type { Message } from '../../messaging/records'
import { timerLabel } from '../../ui/format'
import type { BubbleKind } from './bubble'

export type Translate = (key: string, values?: Record<string, unknown>, plural?: number) => string

export interface SystemLine {
  icon: string
  text: string
  callBack?: 'audio' | 'video'
}

const clock = (ms: number) => {
  const s = Math.max(0, Math.floor(ms / 1000))
  const h = Math.floor(s / 3600)
  const m = Math.floor((s % 3600) / 60)
  const ss = String(s % 60).padStart(2, '0')
  return h > 0 ? `${h}:${String(m).padStart(2, '0')}:${ss}` : `${m}:${ss}`
}

/** A name set into a sentence, kept from reordering the text around it. */
export const isolate = (name: string) => '\u2068' + name + '\u2069'

/** The one centred line of a system row. */
export function systemLine(
  m: Message,
  kind: BubbleKind,
  o: { own: boolean; me: string; nameOf: (id: string) => string; t: Translate },
): SystemLine {
  const { t } = o
  const nameOf = (u: string) => isolate(o.nameOf(u))
  const actor = o.own ? t('v13msg.you') : nameOf(m.sender_user)
  switch (kind) {
    case 'restrict':
      return {
        icon: 'shield',
        text: t(parseRestrict(m.body) ? 'v13msg.restrict.onBy' : 'v13msg.restrict.offBy', { name: actor }),
      }
    case 'screenshot':
      return { icon: 'image', text: t('v13msg.screenshot.by', { name: actor }) }
    case 'whisperNotice': {
      const list = Array.isArray(m.body.to) ? m.body.to.filter((x): x is string => typeof x === 'string') : []
      const to = list
        .slice(0, 50)
        .map((u) => (u === o.me ? t('reactions.you') : nameOf(u)))
        .join(', ')
      return {
        icon: 'lock',
        text: o.own ? t('tgdelete.whisper.noticeYou', { to }) : t('tgdelete.whisper.notice', { name: actor, to }),
      }
    }
    case 'theme': {
      const name = typeof m.body.theme === 'string' ? m.body.theme : 'default'
      const theme = t('chatExtras.theme.names.' + name)
      return {
        icon: 'palette',
        text: o.own ? t('chatExtras.theme.changedYou', { theme }) : t('chatExtras.theme.changed', { name: actor, theme }),
      }
    }
    case 'timer': {
      const ttl = parseTimer(m.body) ?? 0
      const name = o.own ? t('timer.you') : nameOf(m.sender_user)
      return {
        icon: 'timer',
        text: ttl === 0 ? t('timer.offBy', { name }) : t('timer.setBy', { name, value: timerLabel(t, ttl, 'long') }),
      }
    }
    case 'call': {
      const b = m.body
      if (!isCallLogEntry(b)) return { icon: 'phone', text: t('chat.unsupported') }
      const video = b.media === 'video'
      const icon = b.result === 'missed' ? 'phone' : video ? 'video' : 'phone'
      let text: string
      if (b.result === 'answered') {
        const key = b.dir === 'out' ? 'callLog.outgoing' : 'callLog.incoming'
        text = t(key + (video ? 'Video' : '')) + ' · ' + clock((b.duration_s ?? 0) * 1000)
      } else if (b.result === 'missed') text = t(video ? 'callLog.missedVideo' : 'callLog.missed')
      else text = t('callLog.' + b.result)
      return { icon, text, callBack: b.group === true ? undefined : video ? 'video' : 'audio' }
    }
    default:
      return { icon: 'info', text: '' }
  }
}

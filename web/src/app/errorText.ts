import { ApiError } from '../net/apiError'
import { currentLocale, i18n } from './i18n'

function codeOf(e: unknown): string {
  if (typeof e !== 'object' || e === null) return ''
  const code = (e as { code?: unknown }).code
  return typeof code === 'string' ? code : ''
}

function retryAfter(e: ApiError): number | null {
  const at = e.data.retry_after
  return typeof at === 'number' && Number.isFinite(at) ? at : null
}

/** The text to show for any failure; never throws. */
export function errorText(error: unknown): string {
  const { t, te } = i18n.global
  const has = (key: string) => te(key, 'en')
  const api = error instanceof ApiError ? error : null
  // ApiError and SocketError carry `code`; so may any other error of the client
  const code = codeOf(error)
  const reason = api ? api.reason : ''

  if (code === 'whisper_unsupported') return t('secreview.whisperUnsupported')
  if (code && reason && has(`nameErrors.${code}_${reason}`)) return t(`nameErrors.${code}_${reason}`)
  if (code === 'username_change_too_soon' && api) {
    const at = retryAfter(api)
    const when = at === null ? null : new Date(at * 1000)
    if (when && !Number.isNaN(when.getTime())) {
      return t('nameErrors.username_change_too_soon_date', {
        date: when.toLocaleDateString(currentLocale()),
      })
    }
  }
  if (code && has(`nameErrors.${code}`)) return t(`nameErrors.${code}`)
  if (code && has(`errors.${code}`)) return t(`errors.${code}`)
  if (api && api.message) return api.message
  return t('errors.generic')
}

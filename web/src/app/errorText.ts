import { currentLocale, i18n } from './i18n'

interface ApiErrorLike extends Error {
  status: number
  code: string
  reason?: unknown
  data?: unknown
}

// The REST client's ApiError: an Error with an HTTP status (0 for a network failure) and a code.
function isApiError(e: unknown): e is ApiErrorLike {
  return (
    e instanceof Error &&
    typeof (e as Partial<ApiErrorLike>).status === 'number' &&
    typeof (e as Partial<ApiErrorLike>).code === 'string'
  )
}

function codeOf(e: unknown): string {
  if (typeof e !== 'object' || e === null) return ''
  const code = (e as { code?: unknown }).code
  return typeof code === 'string' ? code : ''
}

function retryAfter(e: ApiErrorLike): number | null {
  const data = e.data
  if (typeof data !== 'object' || data === null) return null
  const at = (data as { retry_after?: unknown }).retry_after
  return typeof at === 'number' && Number.isFinite(at) ? at : null
}

/** The text to show for any failure; never throws. */
export function errorText(error: unknown): string {
  const { t, te } = i18n.global
  const has = (key: string) => te(key, 'en')
  const api = isApiError(error) ? error : null
  const code = codeOf(error)
  const reason = api && typeof api.reason === 'string' ? api.reason : ''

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

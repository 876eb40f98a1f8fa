// Small rules about people: labels, request risk and add codes.
import type { UserSummary } from '../net/apiTypes'

export type RequestSource = 'search' | 'qr' | 'link' | 'group'
export type AccountAge = 'under_week' | 'under_month' | 'under_year' | 'over_year'

export interface ContactRequest {
  id: string
  status: string
  from: UserSummary
  note: string
  source?: RequestSource
  account_age?: AccountAge
  mutual_groups?: number
}

export const ELLIPSIS = '\u2026'

export function userLabel(user: Partial<UserSummary> | undefined, fallback = ELLIPSIS): string {
  return user?.display_name || user?.username || fallback
}

export const atUsername = (user: Partial<UserSummary> | undefined): string => (user?.username ? '@' + user.username : '')

export function requestRisk(request: Pick<ContactRequest, 'account_age' | 'mutual_groups' | 'source'>): 'high' | 'normal' {
  const young = request.account_age === 'under_week' || request.account_age === 'under_month'
  const noGroups = !request.mutual_groups
  const cold = request.source === undefined || request.source === 'search'
  return young && noGroups && cold ? 'high' : 'normal'
}

export const isAddCode = (text: string): boolean => /^[0-9]{4}$/.test(text)

export function randomAddCode(): string {
  const n = crypto.getRandomValues(new Uint32Array(1))[0]! % 10_000
  return String(n).padStart(4, '0')
}

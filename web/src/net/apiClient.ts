import { ApiError } from './apiError'
import type {
  Announcement,
  AuthTokens,
  ClaimedDevice,
  DeviceDescriptor,
  DeviceInfo,
  InviteLink,
  InviteLinkOptions,
  JoinRequest,
  Json,
  KeyUpload,
  PowChallenge,
  SignInStep,
  TokenGrant,
  UserSummary,
} from './apiTypes'
import {
  member,
  normaliseAnnouncement,
  normaliseInviteLink,
  normaliseJoinRequests,
  readBlockList,
} from './normalise'

export type AuthLostReason = 'expired' | 'revoked'

export interface ApiClientOptions {
  base: string
  onTokens?: (tokens: AuthTokens | null) => void
  onAuthLost?: (reason: AuthLostReason) => void
  /** Defaults to the global fetch, looked up at each call. */
  fetch?: typeof fetch
  now?: () => number
}

type Method = 'GET' | 'POST' | 'PUT' | 'PATCH' | 'DELETE'

const RENEW_EARLY_MS = 60_000
const MIN_TIMER_MS = 1_000
// Larger delays overflow the platform timer, which then fires at once.
const MAX_TIMER_MS = 2_147_483_647

const enc = encodeURIComponent

/** Copies the members that are given and not empty; optional members are left out, never null. */
function withOptional(body: Json, optional: Record<string, unknown>): Json {
  for (const [key, value] of Object.entries(optional)) {
    if (value === undefined || value === null || value === '') continue
    if (Array.isArray(value) && value.length === 0) continue
    body[key] = value
  }
  return body
}

function asList<T>(value: unknown): T[] {
  return Array.isArray(value) ? (value as T[]) : []
}

/** The web client's road to the API server: tokens, renewal, errors and one method per endpoint. */
export class ApiClient {
  private readonly base: string
  private readonly onTokens: (tokens: AuthTokens | null) => void
  private readonly onAuthLost: (reason: AuthLostReason) => void
  private readonly fetchImpl: typeof fetch | undefined
  private readonly now: () => number
  private tokens: AuthTokens | null = null
  private refreshing: Promise<boolean> | null = null
  private timer: ReturnType<typeof setTimeout> | null = null

  constructor(options: ApiClientOptions) {
    this.base = options.base.replace(/\/+$/, '')
    this.onTokens = options.onTokens ?? (() => {})
    this.onAuthLost = options.onAuthLost ?? (() => {})
    this.fetchImpl = options.fetch
    this.now = options.now ?? Date.now
  }

  // ---- tokens ----

  get accessToken(): string | null {
    return this.tokens?.access ?? null
  }

  getTokens(): AuthTokens | null {
    return this.tokens
  }

  setTokens(tokens: AuthTokens | null): void {
    this.tokens = tokens
    this.clearTimer()
    if (tokens) this.armTimer()
    this.onTokens(tokens)
  }

  /** The token record of a grant; a grant without tokens or a finite positive lifetime is refused. */
  fromResponse(grant: unknown): AuthTokens {
    const access = member(grant, 'access_token')
    const refresh = member(grant, 'refresh_token')
    const expiresIn = member(grant, 'expires_in')
    if (
      typeof access !== 'string' ||
      typeof refresh !== 'string' ||
      typeof expiresIn !== 'number' ||
      !Number.isFinite(expiresIn) ||
      expiresIn <= 0
    ) {
      throw new ApiError(200, 'bad_response', 'malformed token grant')
    }
    return { access, refresh, expiresAt: this.now() + expiresIn * 1_000 }
  }

  async ensureFresh(): Promise<boolean> {
    if (!this.tokens) return false
    if (this.tokens.expiresAt - this.now() > RENEW_EARLY_MS) return true
    return this.refresh()
  }

  refresh(): Promise<boolean> {
    if (this.refreshing) return this.refreshing
    const token = this.tokens?.refresh
    if (!token) return Promise.resolve(false)
    this.refreshing = this.renew(token).finally(() => {
      this.refreshing = null
    })
    return this.refreshing
  }

  stop(): void {
    this.clearTimer()
  }

  private async renew(refreshToken: string): Promise<boolean> {
    try {
      const answer = await this.raw('POST', '/v1/auth/refresh', { refresh_token: refreshToken }, false)
      this.setTokens(this.fromResponse(answer))
      return true
    } catch (err) {
      if (err instanceof ApiError && err.status === 401) {
        this.setTokens(null)
        this.onAuthLost(err.code === 'device_revoked' ? 'revoked' : 'expired')
      }
      return false
    }
  }

  private armTimer(): void {
    if (!this.tokens) return
    const left = this.tokens.expiresAt - RENEW_EARLY_MS - this.now()
    const delay = Number.isFinite(left) ? Math.min(MAX_TIMER_MS, Math.max(MIN_TIMER_MS, left)) : MIN_TIMER_MS
    this.timer = setTimeout(() => {
      this.timer = null
      const tokens = this.tokens
      // A clamped delay ends before renewal is due: wait again.
      if (tokens && tokens.expiresAt - RENEW_EARLY_MS - this.now() > MIN_TIMER_MS) this.armTimer()
      else void this.refresh()
    }, delay)
  }

  private clearTimer(): void {
    if (this.timer !== null) clearTimeout(this.timer)
    this.timer = null
  }

  // ---- transport ----

  async raw(method: Method, path: string, body: unknown, withAuth: boolean): Promise<unknown> {
    const headers: Record<string, string> = {}
    if (body !== undefined) headers['Content-Type'] = 'application/json'
    if (withAuth && this.tokens) headers.Authorization = 'Bearer ' + this.tokens.access
    const doFetch = this.fetchImpl ?? globalThis.fetch
    let res: Response
    let textBody: string
    try {
      res = await doFetch(this.base + path, {
        method,
        headers,
        body: body === undefined ? undefined : JSON.stringify(body),
      })
      textBody = res.status === 204 ? '' : await res.text()
    } catch {
      throw new ApiError(0, 'network', 'network error')
    }
    if (res.status === 204) return undefined
    let parsed: unknown
    if (textBody !== '') {
      try {
        parsed = JSON.parse(textBody)
      } catch {
        parsed = undefined
      }
    }
    if (res.status < 200 || res.status > 299) {
      const error = member(parsed, 'error')
      const data = typeof error === 'object' && error !== null && !Array.isArray(error) ? (error as Json) : {}
      const code = typeof data.code === 'string' && data.code ? data.code : 'http_' + res.status
      const message =
        typeof data.message === 'string' && data.message ? data.message : res.statusText || 'HTTP ' + res.status
      throw new ApiError(res.status, code, message, data)
    }
    return parsed
  }

  async request(method: Method, path: string, body?: unknown): Promise<unknown> {
    await this.ensureFresh()
    const sentWith = this.tokens?.access
    try {
      return await this.raw(method, path, body, true)
    } catch (err) {
      if (!(err instanceof ApiError) || err.status !== 401) throw err
      if (err.code === 'device_revoked') {
        this.setTokens(null)
        this.onAuthLost('revoked')
        throw err
      }
      // Renewed while this call was out: repeat with the new token instead of renewing again.
      const renewed = this.tokens !== null && sentWith !== undefined && this.tokens.access !== sentWith
      if (!renewed && !(await this.refresh())) throw err
      return this.raw(method, path, body, true)
    }
  }

  private async signIn(path: string, body: Json): Promise<TokenGrant> {
    const answer = await this.raw('POST', path, body, false)
    this.setTokens(this.fromResponse(answer))
    return answer as TokenGrant
  }

  // ---- sign-in and session ----

  async challenge(): Promise<PowChallenge> {
    return (await this.raw('GET', '/v1/auth/challenge', undefined, false)) as PowChallenge
  }

  async emailStart(email: string, locale: string, pow: string): Promise<void> {
    await this.raw('POST', '/v1/auth/email/start', { email, locale, pow }, false)
  }

  async emailVerify(
    email: string,
    code: string,
    device: DeviceDescriptor,
    replaceDeviceId?: string,
  ): Promise<TokenGrant | SignInStep> {
    const body = withOptional({ email, code, device }, { replace_device_id: replaceDeviceId })
    const answer = await this.raw('POST', '/v1/auth/email/verify', body, false)
    if (member(answer, 'access_token') !== undefined) {
      this.setTokens(this.fromResponse(answer))
      return answer as TokenGrant
    }
    if (typeof member(answer, 'ticket') !== 'string') {
      throw new ApiError(200, 'bad_response', 'malformed sign-in answer')
    }
    return answer as SignInStep
  }

  emailPassword(
    ticket: string,
    password: string,
    device: DeviceDescriptor,
    replaceDeviceId?: string,
    pow?: string,
  ): Promise<TokenGrant> {
    const body = withOptional({ ticket, password, device }, { replace_device_id: replaceDeviceId, pow })
    return this.signIn('/v1/auth/email/password', body)
  }

  emailTOTP(
    ticket: string,
    code: string,
    device: DeviceDescriptor,
    replaceDeviceId?: string,
    pow?: string,
  ): Promise<TokenGrant> {
    const body = withOptional({ ticket, code, device }, { replace_device_id: replaceDeviceId, pow })
    return this.signIn('/v1/auth/email/totp', body)
  }

  emailProfile(ticket: string, displayName: string, device: DeviceDescriptor, username?: string): Promise<TokenGrant> {
    const body = withOptional({ ticket, display_name: displayName, device }, { username })
    return this.signIn('/v1/auth/email/profile', body)
  }

  async passkeyLoginBegin(): Promise<{ options: Json; state: string }> {
    return (await this.raw('POST', '/v1/auth/passkey/begin', {}, false)) as { options: Json; state: string }
  }

  passkeyLoginFinish(state: string, credential: unknown, device: DeviceDescriptor, replaceDeviceId?: string) {
    const body = withOptional({ state, credential, device }, { replace_device_id: replaceDeviceId })
    return this.signIn('/v1/auth/passkey/finish', body)
  }

  async authPolicy(): Promise<{ passkeys: boolean }> {
    return (await this.raw('GET', '/v1/auth/policy', undefined, false)) as { passkeys: boolean }
  }

  async requestEmailCode(email: string, purpose: string, pow?: string): Promise<void> {
    await this.raw('POST', '/v1/auth/email/code', withOptional({ email }, { purpose, pow }), false)
  }

  async resetPassword(email: string, code: string, newPassword: string): Promise<void> {
    await this.raw('POST', '/v1/auth/password/reset', { email, code, new_password: newPassword }, false)
  }

  login(email: string, password: string, deviceName: string): Promise<TokenGrant> {
    return this.signIn('/v1/auth/login', { email, password, device: { name: deviceName, platform: 'web' } })
  }

  register(body: Json): Promise<unknown> {
    return this.raw('POST', '/v1/auth/register', body, false)
  }

  async logout(): Promise<void> {
    try {
      await this.raw('POST', '/v1/auth/logout', undefined, true)
    } finally {
      this.setTokens(null)
    }
  }

  // ---- account, profile and security ----

  async meProfile(): Promise<Json> {
    return (await this.request('GET', '/v1/me')) as Json
  }

  me(): Promise<unknown> {
    return this.request('GET', '/v1/me')
  }

  updateProfile(fields: { display_name: string } | { username: string }): Promise<unknown> {
    return this.request('PATCH', '/v1/me', fields)
  }

  updateMe(displayName: string): Promise<unknown> {
    return this.request('PATCH', '/v1/me', { display_name: displayName })
  }

  async setAccountTtl(days: number): Promise<void> {
    await this.request('PUT', '/v1/me/settings', { account_ttl_days: days })
  }

  async deleteAccount(password?: string): Promise<void> {
    await this.request('DELETE', '/v1/me', password ? { password } : {})
  }

  contactLink(): Promise<unknown> {
    return this.request('GET', '/v1/me/contact-link')
  }

  resetContactLink(): Promise<unknown> {
    return this.request('POST', '/v1/me/contact-link/reset')
  }

  myCipherProfile(): Promise<unknown> {
    return this.request('GET', '/v1/me/profile')
  }

  putCipherProfile(profile: Json): Promise<unknown> {
    return this.request('PUT', '/v1/me/profile', profile)
  }

  userCipherProfile(userId: string): Promise<unknown> {
    return this.request('GET', `/v1/users/${enc(userId)}/profile`)
  }

  security(): Promise<unknown> {
    return this.request('GET', '/v1/me/security')
  }

  async setTwoStepPassword(fields: { new_password: string; hint?: string; current_password?: string }) {
    const body = withOptional({ new_password: fields.new_password }, {
      hint: fields.hint,
      current_password: fields.current_password,
    })
    await this.request('PUT', '/v1/me/password', body)
  }

  async removeTwoStepPassword(currentPassword: string): Promise<void> {
    await this.request('DELETE', '/v1/me/password', { current_password: currentPassword })
  }

  async totpSetup(currentPassword?: string): Promise<{ secret: string; uri: string }> {
    const body = currentPassword ? { current_password: currentPassword } : {}
    return (await this.request('POST', '/v1/me/totp/setup', body)) as { secret: string; uri: string }
  }

  async totpEnable(code: string): Promise<{ recovery_codes: string[] }> {
    return (await this.request('POST', '/v1/me/totp/enable', { code })) as { recovery_codes: string[] }
  }

  async totpDisable(code: string): Promise<void> {
    await this.request('DELETE', '/v1/me/totp', { code })
  }

  async totpRecoveryCodes(code: string): Promise<{ recovery_codes: string[] }> {
    return (await this.request('POST', '/v1/me/totp/recovery-codes', { code })) as { recovery_codes: string[] }
  }

  async passkeys(): Promise<Json[] | undefined> {
    return member(await this.request('GET', '/v1/me/passkeys'), 'passkeys') as Json[] | undefined
  }

  async passkeyRegisterBegin(body: { code: string } | { current_password: string } | Record<string, never>) {
    return (await this.request('POST', '/v1/me/passkeys/register/begin', body)) as { options: Json; state: string }
  }

  async passkeyRegisterFinish(state: string, credential: unknown, name: string): Promise<Json | undefined> {
    const answer = await this.request('POST', '/v1/me/passkeys/register/finish', { state, credential, name })
    return member(answer, 'passkey') as Json | undefined
  }

  async renamePasskey(id: string, name: string): Promise<Json | undefined> {
    return member(await this.request('PATCH', `/v1/me/passkeys/${enc(id)}`, { name }), 'passkey') as
      | Json
      | undefined
  }

  async deletePasskey(id: string): Promise<void> {
    await this.request('DELETE', `/v1/me/passkeys/${enc(id)}`)
  }

  // ---- devices, transfer and history ----

  async devices(): Promise<{ devices: DeviceInfo[] }> {
    return (await this.request('GET', '/v1/devices')) as { devices: DeviceInfo[] }
  }

  async revokeDevice(id: string): Promise<void> {
    await this.request('DELETE', `/v1/devices/${enc(id)}`)
  }

  async createTransfer(kind: string, toDevice?: string): Promise<{ id: string }> {
    return (await this.request('POST', '/v1/transfer', withOptional({ kind }, { to_device: toDevice }))) as {
      id: string
    }
  }

  transferStatus(id: string): Promise<unknown> {
    return this.request('GET', `/v1/transfer/${enc(id)}`)
  }

  joinTransfer(id: string): Promise<unknown> {
    return this.request('POST', `/v1/transfer/${enc(id)}/join`)
  }

  async putTransferChunk(id: string, index: number, data: string): Promise<void> {
    await this.request('PUT', `/v1/transfer/${enc(id)}/chunks/${index}`, { data })
  }

  async getTransferChunk(id: string, index: number): Promise<string | null> {
    const data = member(await this.request('GET', `/v1/transfer/${enc(id)}/chunks/${index}`), 'data')
    return typeof data === 'string' && data !== '' ? data : null
  }

  async finishTransfer(id: string): Promise<void> {
    await this.request('POST', `/v1/transfer/${enc(id)}/finish`)
  }

  async cancelTransfer(id: string): Promise<void> {
    await this.request('DELETE', `/v1/transfer/${enc(id)}`)
  }

  historyPrimary(): Promise<unknown> {
    return this.request('GET', '/v1/me/history-primary')
  }

  setHistoryPrimary(deviceId: string | null): Promise<unknown> {
    return this.request('PUT', '/v1/me/history-primary', { device_id: deviceId })
  }

  // ---- keys ----

  async putKeys(upload: KeyUpload): Promise<{ one_time_key_count: number }> {
    return (await this.request('PUT', '/v1/keys', upload)) as { one_time_key_count: number }
  }

  async keyCount(): Promise<number | undefined> {
    return member(await this.request('GET', '/v1/keys/count'), 'one_time_key_count') as number | undefined
  }

  async claimKeys(userIds: string[], groupId?: string): Promise<ClaimedDevice[] | undefined> {
    const answer = await this.request('POST', '/v1/keys/claim', withOptional({ user_ids: userIds }, { group_id: groupId }))
    return member(answer, 'devices') as ClaimedDevice[] | undefined
  }

  async userDevices(userId: string): Promise<string[] | undefined> {
    return member(await this.request('GET', `/v1/users/${enc(userId)}/devices`), 'device_ids') as
      | string[]
      | undefined
  }

  // ---- people, contacts, requests, privacy and blocks ----

  async searchUsers(text: string): Promise<UserSummary[] | undefined> {
    return member(await this.request('GET', `/v1/users/search?q=${enc(text)}`), 'users') as UserSummary[] | undefined
  }

  async getUser(id: string): Promise<UserSummary | undefined> {
    return member(await this.request('GET', `/v1/users/${enc(id)}`), 'user') as UserSummary | undefined
  }

  async userByUsername(name: string): Promise<UserSummary | undefined> {
    return member(await this.request('GET', `/v1/users/by-username/${enc(name)}`), 'user') as UserSummary | undefined
  }

  async userByContactToken(token: string): Promise<UserSummary | undefined> {
    return member(await this.request('GET', `/v1/users/by-contact-token/${enc(token)}`), 'user') as
      | UserSummary
      | undefined
  }

  async contacts(): Promise<Json[] | undefined> {
    return member(await this.request('GET', '/v1/contacts'), 'contacts') as Json[] | undefined
  }

  setAlias(id: string, alias: string): Promise<unknown> {
    return this.request('PATCH', `/v1/contacts/${enc(id)}`, { alias })
  }

  async deleteContact(id: string): Promise<void> {
    await this.request('DELETE', `/v1/contacts/${enc(id)}`)
  }

  async sendRequest(
    userId: string,
    note: string,
    options: { add_code?: string; contact_token?: string; source?: string } = {},
  ): Promise<unknown> {
    const body = withOptional({ user_id: userId, note }, {
      add_code: options.add_code,
      contact_token: options.contact_token,
      source: options.source,
    })
    return this.request('POST', '/v1/contacts/requests', body)
  }

  async requests(): Promise<Json[] | undefined> {
    return member(await this.request('GET', '/v1/contacts/requests'), 'requests') as Json[] | undefined
  }

  acceptRequest(id: string): Promise<unknown> {
    return this.request('POST', `/v1/contacts/requests/${enc(id)}/accept`)
  }

  rejectRequest(id: string): Promise<unknown> {
    return this.request('POST', `/v1/contacts/requests/${enc(id)}/reject`)
  }

  presence(): Promise<unknown> {
    return this.request('GET', '/v1/contacts/presence')
  }

  privacy(): Promise<unknown> {
    return this.request('GET', '/v1/me/privacy')
  }

  setPrivacy(changes: Json): Promise<unknown> {
    return this.request('PUT', '/v1/me/privacy', changes)
  }

  async setMute(conv: string, muted: boolean): Promise<void> {
    await this.request('PUT', '/v1/me/mutes', { conv, muted })
  }

  async mutes(): Promise<string[] | undefined> {
    return member(await this.request('GET', '/v1/me/mutes'), 'convs') as string[] | undefined
  }

  /** The server's block list, or null when it keeps none. */
  async blocks(): Promise<string[] | null> {
    try {
      return readBlockList(await this.request('GET', '/v1/blocks'))
    } catch (err) {
      if (err instanceof ApiError && (err.status === 404 || err.status === 405)) return null
      throw err
    }
  }

  async block(id: string): Promise<void> {
    await this.request('POST', `/v1/blocks/${enc(id)}`)
  }

  async unblock(id: string): Promise<void> {
    await this.request('DELETE', `/v1/blocks/${enc(id)}`)
  }

  // ---- groups and invite links ----

  async groups(): Promise<Json[] | undefined> {
    return member(await this.request('GET', '/v1/groups'), 'groups') as Json[] | undefined
  }

  async createGroup(name: string, memberIds: string[]): Promise<Json | undefined> {
    return member(await this.request('POST', '/v1/groups', { name, member_ids: memberIds }), 'group') as
      | Json
      | undefined
  }

  async group(id: string): Promise<Json | undefined> {
    return member(await this.request('GET', `/v1/groups/${enc(id)}`), 'group') as Json | undefined
  }

  updateGroup(id: string, name: string, announcement: string): Promise<unknown> {
    return this.request('PATCH', `/v1/groups/${enc(id)}`, { name, announcement })
  }

  async addMembers(id: string, userIds: string[]): Promise<{ pending?: string[] }> {
    const pending = member(await this.request('POST', `/v1/groups/${enc(id)}/members`, { user_ids: userIds }), 'pending')
    if (!Array.isArray(pending)) return {}
    return { pending: pending.filter((v: unknown): v is string => typeof v === 'string') }
  }

  async removeMember(id: string, userId: string): Promise<void> {
    await this.request('DELETE', `/v1/groups/${enc(id)}/members/${enc(userId)}`)
  }

  async setRole(id: string, userId: string, role: string): Promise<void> {
    await this.request('PUT', `/v1/groups/${enc(id)}/members/${enc(userId)}/role`, { role })
  }

  async muteMember(id: string, userId: string, until: string | null): Promise<void> {
    await this.request('PUT', `/v1/groups/${enc(id)}/members/${enc(userId)}/mute`, { until })
  }

  async groupSettings(id: string, settings: Json): Promise<void> {
    await this.request('PUT', `/v1/groups/${enc(id)}/settings`, settings)
  }

  async transferGroup(id: string, userId: string): Promise<void> {
    await this.request('POST', `/v1/groups/${enc(id)}/transfer`, { user_id: userId })
  }

  async dissolveGroup(id: string): Promise<void> {
    await this.request('DELETE', `/v1/groups/${enc(id)}`)
  }

  async joinRequests(id: string): Promise<JoinRequest[]> {
    return normaliseJoinRequests(await this.request('GET', `/v1/groups/${enc(id)}/join-requests`))
  }

  async decideJoinRequest(id: string, requestId: string, approve: boolean): Promise<void> {
    const action = approve ? 'approve' : 'reject'
    await this.request('POST', `/v1/groups/${enc(id)}/join-requests/${enc(requestId)}/${action}`)
  }

  async groupLinks(id: string): Promise<InviteLink[]> {
    const links = asList<unknown>(member(await this.request('GET', `/v1/groups/${enc(id)}/invite-links`), 'links'))
    return links.map(normaliseInviteLink).filter((l): l is InviteLink => l !== null)
  }

  async createGroupLink(id: string, options: InviteLinkOptions): Promise<InviteLink> {
    return this.linkFrom(await this.request('POST', `/v1/groups/${enc(id)}/invite-links`, options))
  }

  async resetGroupLink(id: string, linkId: string): Promise<InviteLink> {
    return this.linkFrom(await this.request('POST', `/v1/groups/${enc(id)}/invite-links/${enc(linkId)}/reset`))
  }

  private linkFrom(answer: unknown): InviteLink {
    const link = normaliseInviteLink(member(answer, 'link'))
    if (!link) throw new Error('bad link response')
    return link
  }

  async revokeGroupLink(id: string, linkId: string): Promise<void> {
    await this.request('DELETE', `/v1/groups/${enc(id)}/invite-links/${enc(linkId)}`)
  }

  async previewGroupLink(token: string): Promise<Json | undefined> {
    return member(await this.request('GET', `/v1/group-links/${enc(token)}`), 'group') as Json | undefined
  }

  joinGroupLink(token: string): Promise<unknown> {
    return this.request('POST', `/v1/group-links/${enc(token)}/join`)
  }

  // ---- files, stories, reports, scheduled messages, announcements ----

  createUpload(size: number, purpose?: string): Promise<unknown> {
    return this.request('POST', '/v1/uploads', withOptional({ size }, { purpose }))
  }

  downloadUrl(fileId: string): Promise<unknown> {
    return this.request('POST', `/v1/uploads/${enc(fileId)}/download`)
  }

  async attachmentsEnabled(): Promise<boolean> {
    try {
      await this.request('POST', '/v1/uploads', { size: 0, probe: true })
      return true
    } catch (err) {
      return !(err instanceof ApiError && err.status === 501)
    }
  }

  myStories(): Promise<unknown> {
    return this.request('GET', '/v1/stories')
  }

  createStory(fileIds: string[], audienceSize: number): Promise<unknown> {
    return this.request('POST', '/v1/stories', { file_ids: fileIds, audience_size: audienceSize })
  }

  storyStatus(id: string): Promise<unknown> {
    return this.request('GET', `/v1/stories/${enc(id)}`)
  }

  async deleteStory(id: string): Promise<void> {
    await this.request('DELETE', `/v1/stories/${enc(id)}`)
  }

  async reportStory(ownerId: string, storyId: string, reason: string, evidence: string): Promise<void> {
    await this.request('POST', '/v1/reports', { user_id: ownerId, story_id: storyId, reason, evidence })
  }

  report(userId: string, reason: string, evidence: string, franked: unknown[] = []): Promise<unknown> {
    return this.request('POST', '/v1/reports', withOptional({ user_id: userId, reason, evidence }, { franked }))
  }

  reportGroup(groupId: string, reason: string, evidence: string, franked: unknown[] = []): Promise<unknown> {
    return this.request('POST', '/v1/reports', withOptional({ group_id: groupId, reason, evidence }, { franked }))
  }

  scheduleCreate(request: Json): Promise<unknown> {
    return this.request('POST', '/v1/scheduled', request)
  }

  async scheduledList(): Promise<Json[]> {
    return asList<Json>(member(await this.request('GET', '/v1/scheduled'), 'scheduled'))
  }

  async scheduleUpdate(id: string, sendAt: number): Promise<void> {
    await this.request('PATCH', `/v1/scheduled/${enc(id)}`, { send_at: sendAt })
  }

  async scheduleCancel(id: string): Promise<void> {
    await this.request('DELETE', `/v1/scheduled/${enc(id)}`)
  }

  async announcements(): Promise<Announcement[]> {
    let answer: unknown
    try {
      answer = await this.request('GET', '/v1/announcements')
    } catch (err) {
      if (err instanceof ApiError && [404, 405, 501].includes(err.status)) return []
      throw err
    }
    const list = Array.isArray(answer) ? answer : asList<unknown>(member(answer, 'announcements'))
    return list.map(normaliseAnnouncement).filter((a): a is Announcement => a !== null)
  }
}

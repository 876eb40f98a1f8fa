export interface UserSummary {
  id: string
  username: string
  display_name: string
}

export interface AuthTokens {
  access: string
  refresh: string
  /** ms since the epoch on the local clock */
  expiresAt: number
}

export interface TokenGrant {
  access_token: string
  refresh_token: string
  /** seconds */
  expires_in: number
  user: UserSummary
  device_id: string
}

export interface SignInStep {
  ticket: string
  next: string
  hint?: string
}

export interface PowChallenge {
  challenge: string
  bits: number
}

export interface DeviceDescriptor {
  name: string
  platform: 'web'
}

export interface DeviceInfo {
  id: string
  name: string
  platform: string
  created_at: string
  last_seen_at: string
}

export interface Announcement {
  id: string
  title: string
  body: string
}

export interface SignedKey {
  key_id: string
  public_key: string
  signature: string
}

export interface KeyUpload {
  identity_curve25519: string
  identity_ed25519: string
  signature: string
  one_time_keys: SignedKey[]
  fallback_key?: SignedKey
}

export interface ClaimedDevice {
  user_id: string
  device_id: string
  identity_curve25519: string
  identity_ed25519: string
  signature: string
  one_time_key?: SignedKey
  fallback_key?: SignedKey
}

export interface JoinRequest {
  id: string
  user_id: string
  inviter_id?: string
  via_link?: true
  created_at?: string
  user?: UserSummary
}

export interface InviteLink {
  id: string
  group_id: string
  expires_at: string
  max_uses: number | null
  uses: number
  require_approval: boolean
  created_at: string
  created_by: string | null
  token?: string
}

export interface InviteLinkOptions {
  expires_in: number
  max_uses: number | null
  require_approval: boolean
}

/** A parsed JSON object as it came from the server; members are read with care. */
export type Json = Record<string, unknown>

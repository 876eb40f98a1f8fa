/** A lock record exists but no data key is stored: only the passcode opens the database. */
export class LockedError extends Error {
  constructor() {
    super('locked')
    this.name = 'LockedError'
  }
}

/** The passcode did not open the lock record. */
export class WrongPasscodeError extends Error {
  constructor() {
    super('wrong passcode')
    this.name = 'WrongPasscodeError'
  }
}

/** Another page kept the local database open, so its deletion did not complete in time. */
export class DbBlockedError extends Error {
  readonly code = 'local_db_blocked'

  constructor() {
    super('local_db_blocked')
  }
}

export type DecryptErrorCode =
  | 'bad_format'
  | 'identity_mismatch'
  | 'no_session'
  | 'wrong_group'
  | 'missing_room_key'

/** A ciphertext that could not be read; `code` says why. */
export class DecryptError extends Error {
  override readonly name = 'DecryptError'

  constructor(
    readonly code: DecryptErrorCode,
    message: string,
  ) {
    super(message)
  }
}

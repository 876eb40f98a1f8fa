// Fixed labels that every device signs, hashes or authenticates under. Changing any of them
// breaks interoperation with devices that keep the old text.

/** `algorithm` of a signed device identity. */
export const IDENTITY_PAYLOAD_TAG = 'quvo.identity.v1'
/** `algorithm` of a signed one-time or fallback key. */
export const OTK_PAYLOAD_TAG = 'quvo.otk.v1'
/** Prefix hashed with a profile key's bytes to give its id. */
export const PROFILE_KEY_ID_LABEL = 'quvo.profile-kid.v1:'
/** Prefix of the additional data of a profile blob, followed by the owner's user id. */
export const PROFILE_BLOB_AAD_PREFIX = 'quvo.profile.v1:'
/** Prefix hashed with an Ed25519 key text to give its fingerprint. */
export const KEY_FINGERPRINT_LABEL = 'quvo.fingerprint.v1:'
/** Prefix of the safety number's hash input. */
export const SAFETY_NUMBER_LABEL = 'quvo.safety-number.v1:'
/** HMAC message whose tag under a backup key identifies that key (24 bytes). */
export const BACKUP_KEY_CHECK_LABEL = 'quvo.backup.key-check.v1'
/** HKDF info of a backup file's key (19 bytes). */
export const BACKUP_FILE_KEY_INFO = 'quvo.backup.file.v1'
/** Prefix of a transfer chunk's additional data, followed by the session id, "|" and the index. */
export const TRANSFER_AAD_PREFIX = 'quvo.xfer.chunk.v1|'

/** 26 characters: 10 base-32 digits of the creation time in ms, then 16 random symbols. */
export type SortableId = string

export const ID_ALPHABET = '0123456789ABCDEFGHJKMNPQRSTVWXYZ'
const TIME_DIGITS = 10
const RANDOM_SYMBOLS = 16
const MAX_TIME = 2 ** 50

/** Makes a time-ordered id; ids of different milliseconds sort by time as plain texts. */
export function newId(time: number = Date.now()): SortableId {
  if (!Number.isInteger(time) || time < 0 || time >= MAX_TIME) {
    throw new RangeError(`newId: time must be a whole number of ms in [0, 2^50), got ${time}`)
  }
  let t = time
  let id = ''
  for (let i = 0; i < TIME_DIGITS; i++) {
    id = ID_ALPHABET.charAt(t % 32) + id
    t = Math.floor(t / 32)
  }
  const random = crypto.getRandomValues(new Uint8Array(RANDOM_SYMBOLS))
  for (const byte of random) id += ID_ALPHABET.charAt(byte % 32)
  return id
}

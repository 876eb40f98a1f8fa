/**
 * The text over which device keys are signed: members sorted by UTF-16 code units, undefined
 * members dropped (null kept), arrays in order, no white space. Values JSON cannot carry exactly
 * (undefined outside an object, non-finite numbers, bigints, functions, symbols, non-plain objects,
 * cycles) are refused with a TypeError rather than written in a lossy form.
 */
export function canonicalJson(value: unknown): string {
  return write(value, new Set())
}

function write(value: unknown, path: Set<object>): string {
  switch (typeof value) {
    case 'string':
    case 'boolean':
      return JSON.stringify(value)
    case 'number':
      if (!Number.isFinite(value)) throw new TypeError(`canonicalJson: cannot represent ${value}`)
      return JSON.stringify(value)
    case 'object':
      break
    default:
      throw new TypeError(`canonicalJson: cannot represent a value of type ${typeof value}`)
  }
  if (value === null) return 'null'
  if (path.has(value)) throw new TypeError('canonicalJson: cannot represent a cycle')
  path.add(value)
  let text: string
  if (Array.isArray(value)) {
    text = '[' + value.map((v: unknown) => write(v, path)).join(',') + ']'
  } else {
    const proto: unknown = Object.getPrototypeOf(value)
    if (proto !== Object.prototype && proto !== null) {
      throw new TypeError('canonicalJson: cannot represent a non-plain object')
    }
    const record = value as Record<string, unknown>
    const names = Object.keys(record)
      .filter((k) => record[k] !== undefined)
      .sort()
    text = '{' + names.map((k) => JSON.stringify(k) + ':' + write(record[k], path)).join(',') + '}'
  }
  path.delete(value)
  return text
}

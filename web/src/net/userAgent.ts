// Browser and system names for a new passkey, read from a user-agent text; the first match wins.

const BROWSERS: [RegExp, string][] = [
  [/Edg\//, 'Edge'],
  [/Firefox\//, 'Firefox'],
  [/Chrome\//, 'Chrome'],
  [/Safari\//, 'Safari'],
]

/** "Edge", "Firefox", "Chrome", "Safari", or the empty text. */
export function browserName(ua: string): string {
  return BROWSERS.find(([re]) => re.test(ua))?.[1] ?? ''
}

/** The system a passkey is kept on: "iOS", "Android", "macOS", "Windows", "Linux", or empty. */
export function passkeySystemName(ua: string): string {
  if (/iPhone|iPad/.test(ua)) return 'iOS'
  if (/Android/.test(ua)) return 'Android'
  if (/Mac OS X/.test(ua)) return 'macOS'
  if (/Windows/.test(ua)) return 'Windows'
  if (/Linux/.test(ua)) return 'Linux'
  return ''
}

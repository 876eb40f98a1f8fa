const SYSTEMS: ReadonlyArray<[RegExp, string]> = [
  [/Windows/, 'Windows'],
  [/Mac OS X/, 'macOS'],
  [/Android/, 'Android'],
  [/iPhone|iPad/, 'iOS'],
  [/Linux/, 'Linux'],
]

const BROWSERS: ReadonlyArray<[RegExp, string]> = [
  [/Edg\//, 'Edge'],
  [/Firefox\//, 'Firefox'],
  [/Chrome\//, 'Chrome'],
  [/Safari\//, 'Safari'],
]

function firstMatch(text: string, table: ReadonlyArray<[RegExp, string]>): string | undefined {
  return table.find(([pattern]) => pattern.test(text))?.[1]
}

/** The name this device signs in under, from the user-agent text. */
export function deviceName(userAgent: string, desktop: boolean): string {
  const system = firstMatch(userAgent, SYSTEMS)
  const on = system ? ' on ' + system : ''
  if (desktop) return 'Quvo Desktop' + on
  return (firstMatch(userAgent, BROWSERS) ?? 'Browser') + on + ' (Web)'
}

// What the shell's engine (Chromium 102) cannot draw: a stylesheet using one of these silently
// loses its rules there, so the build refuses them.
const TOO_NEW = [
  [/:has\(/, ':has('],
  [/@container\b/, '@container'],
  [/color-mix\(/, 'color-mix('],
]

/** The features of one stylesheet's text that are newer than the shell's engine. */
export function cssProblems(css) {
  const text = css.replace(/\/\*[\s\S]*?\*\//g, '')
  return TOO_NEW.filter(([re]) => re.test(text)).map(([, name]) => `uses ${name}, which Chromium 102 lacks`)
}

/** Whether an output path belongs to the developers' gallery, which never ships. */
export function isGalleryFile(path) {
  return /(^|\/)gallery([./-]|$)/i.test(path)
}

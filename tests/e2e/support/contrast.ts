import type { Locator } from 'playwright-core'

/** WCAG contrast ratio of an element's text colour on its own background colour. */
export function textContrast(target: Locator): Promise<number> {
  return target.evaluate((el: Element) => {
    const lum = (c: string) => {
      const [r, g, b] = (c.match(/[\d.]+/g) ?? []).slice(0, 3).map((v) => {
        const s = Number(v) / 255
        return s <= 0.03928 ? s / 12.92 : ((s + 0.055) / 1.055) ** 2.4
      })
      return 0.2126 * r! + 0.7152 * g! + 0.0722 * b!
    }
    const style = getComputedStyle(el)
    const [hi, lo] = [lum(style.color), lum(style.backgroundColor)].sort((x, y) => y - x)
    return (hi! + 0.05) / (lo! + 0.05)
  })
}

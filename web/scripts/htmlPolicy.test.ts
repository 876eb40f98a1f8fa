import { describe, expect, it } from 'vitest'

// @ts-expect-error plain ES module without types
import { htmlProblems } from './htmlPolicy.mjs'

describe('htmlProblems', () => {
  it.each([
    ['external classic and module scripts', '<script src="/intro.js"></script><script type="module" src="/a.js"></script>', 0],
    ['inline style block', '<style>body{color:red}</style>', 0],
    ['inline script', '<script>alert(1)</script>', 1],
    ['empty inline script', '<script></script>', 1],
    ['script with src and code', '<script src="/a.js">alert(1)</script>', 1],
    ['handler attribute on an image', '<img src="x" onerror="alert(1)">', 1],
    ['handler attribute inside SVG', '<svg><circle onclick="x()"/></svg>', 1],
    ['handler inside a template', '<template><b onmouseover="x()"></b></template>', 1],
    ['text that only mentions onload', '<p>onload=1 &lt;script&gt;</p>', 0],
  ])('%s', (_name, html, count) => {
    expect(htmlProblems(`<!doctype html><html><head></head><body>${html}</body></html>`)).toHaveLength(count)
  })
})

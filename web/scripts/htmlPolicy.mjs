import { parse } from 'parse5'

/** The policy problems of one HTML text, as readable lines. */
export function htmlProblems(html) {
  const problems = []
  const visit = (node) => {
    if (node.tagName) {
      for (const attr of node.attrs ?? []) {
        if (/^on/i.test(attr.name)) problems.push(`<${node.tagName}> has the handler attribute ${attr.name}`)
      }
      if (node.tagName === 'script') {
        const src = node.attrs.find((a) => a.name === 'src')
        const text = (node.childNodes ?? []).map((c) => c.value ?? '').join('')
        if (!src) problems.push('inline <script> without src')
        else if (text.trim()) problems.push(`<script src="${src.value}"> also carries inline code`)
      }
    }
    for (const child of node.childNodes ?? []) visit(child)
    if (node.content) visit(node.content)
  }
  visit(parse(html))
  return problems
}

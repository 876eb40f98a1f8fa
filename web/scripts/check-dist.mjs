// Checks the built outputs against the page's content-security policy, which allows no inline
// script: every HTML file must be free of inline <script> elements and event-handler attributes.
// Also refuses source maps, stylesheets newer than the shell's engine and any file of the
// developers' gallery, then lists each output's files.
import { readdir, readFile, stat } from 'node:fs/promises'
import { join, relative, sep } from 'node:path'
import { fileURLToPath } from 'node:url'

import { cssProblems, isGalleryFile } from './cssPolicy.mjs'
import { htmlProblems } from './htmlPolicy.mjs'

const web = fileURLToPath(new URL('..', import.meta.url))
const outputs = process.argv.slice(2).length ? process.argv.slice(2) : ['dist', 'dist-desktop']

async function* walk(dir) {
  for (const entry of await readdir(dir, { withFileTypes: true })) {
    const path = join(dir, entry.name)
    if (entry.isDirectory()) yield* walk(path)
    else yield path
  }
}

let failed = false
for (const name of outputs) {
  const root = join(web, name)
  const files = []
  try {
    for await (const path of walk(root)) files.push(path)
  } catch {
    console.error(`check-dist: ${name}/ is missing`)
    failed = true
    continue
  }
  files.sort()
  console.log(`${name}/ (${files.length} files)`)
  for (const path of files) {
    const rel = '/' + relative(root, path).split(sep).join('/')
    const { size } = await stat(path)
    console.log(`  ${rel}  ${size} B`)
    if (rel.endsWith('.map')) {
      console.error(`check-dist: ${name}${rel}: source map in the output`)
      failed = true
    }
    if (isGalleryFile(rel)) {
      console.error(`check-dist: ${name}${rel}: the gallery is for development only`)
      failed = true
    }
    if (rel.endsWith('.css')) {
      for (const p of cssProblems(await readFile(path, 'utf8'))) {
        console.error(`check-dist: ${name}${rel}: ${p}`)
        failed = true
      }
    }
    if (rel.endsWith('.html')) {
      for (const p of htmlProblems(await readFile(path, 'utf8'))) {
        console.error(`check-dist: ${name}${rel}: ${p}`)
        failed = true
      }
    }
  }
  const scripts = files.filter((f) => f.endsWith('.js')).length
  console.log(`  ${scripts} script files`)
}
if (failed) process.exit(1)

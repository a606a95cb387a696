import { readFileSync } from 'node:fs'
import { resolve } from 'node:path'
import { describe, expect, it } from 'vitest'

describe('page entry', () => {
  it('has one mount element and one module script', () => {
    const html = readFileSync(resolve(process.cwd(), 'index.html'), 'utf8')
    expect(html.match(/<div id="app"><\/div>/g)).toHaveLength(1)
    expect(html.match(/<script type="module"/g)).toHaveLength(1)
  })
})

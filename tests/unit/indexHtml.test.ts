import { readFileSync } from 'node:fs'
import { resolve } from 'node:path'
import { describe, expect, it } from 'vitest'

describe('page entry', () => {
  it('declares language, charset, viewport, title, one module script and the mount element', () => {
    const html = readFileSync(resolve(process.cwd(), 'index.html'), 'utf8')
    expect(html).toContain('<html lang="zh-CN">')
    expect(html).toContain('<meta charset="UTF-8" />')
    expect(html).toContain('<meta name="viewport" content="width=device-width, initial-scale=1.0" />')
    expect(html).toContain('<title>Velk Orrin</title>')
    expect(html.match(/<div id="app"><\/div>/g)).toHaveLength(1)
    expect(html.match(/<script type="module"/g)).toHaveLength(1)
  })
})

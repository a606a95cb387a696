import { describe, expect, it } from 'vitest'

describe('page build', () => {
  it('has a mount element in index.html', async () => {
    const { readFile } = await import('node:fs/promises')
    const html = await readFile(new URL('../../index.html', import.meta.url), 'utf8')
    expect(html).toContain('<div id="app"></div>')
  })
})

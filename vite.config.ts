import { defineConfig } from 'vitest/config'
import vue from '@vitejs/plugin-vue'

// The native build embeds dist/: one page, one module script, one style sheet and
// the lazily loaded chunk for other windows.
export default defineConfig({
  plugins: [vue()],
  base: '/',
  build: {
    outDir: 'dist',
    emptyOutDir: true,
    target: 'es2022',
    modulePreload: false,
    assetsInlineLimit: 0,
  },
  test: {
    environment: 'happy-dom',
    include: ['tests/unit/**/*.test.ts'],
  },
})

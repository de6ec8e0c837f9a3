import { defineConfig } from 'vite'
import vue from '@vitejs/plugin-vue'

export default defineConfig({
  plugins: [vue()],
  build: {
    // The shell serves exactly one script, one stylesheet and the font from
    // memory: never inline the font, never split the script.
    assetsInlineLimit: 0,
    cssCodeSplit: false,
    modulePreload: { polyfill: false },
    chunkSizeWarningLimit: 2048,
  },
  test: {
    include: ['src/**/*.test.js'],
    // A worker thread keeps the time zone it started with; these tests set
    // their own (process.env.TZ), which a process of their own takes.
    poolMatchGlobs: [['**/recordLine.test.js', 'child_process']],
  },
})

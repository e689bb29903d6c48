import { fileURLToPath } from 'node:url'
import { defineConfig } from 'vitest/config'
import vue from '@vitejs/plugin-vue'

const outDir = fileURLToPath(new URL('../src/themes/files/2024', import.meta.url))

// The chunk that the retrieve and send pages share is named after its header
// component (the bundler would name it after whichever module runs last), and
// its style sheet follows the same name.
const SHARED_MARK = '/src/components/PageHeader.vue'
const renamedChunks = new Map<string, string>()

export default defineConfig({
  plugins: [vue()],
  resolve: {
    alias: { '@': fileURLToPath(new URL('./src', import.meta.url)) },
  },
  base: '/',
  // Development only: the API of a locally running service.
  server: {
    proxy: Object.fromEntries(['/share', '/chunk', '/admin'].map((p) => [p, 'http://127.0.0.1:29344'])),
  },
  define: {
    __VUE_OPTIONS_API__: 'false',
    __VUE_PROD_DEVTOOLS__: 'false',
    __VUE_PROD_HYDRATION_MISMATCH_DETAILS__: 'false',
  },
  build: {
    outDir,
    emptyOutDir: true,
    assetsDir: 'assets',
    target: 'es2020',
    sourcemap: false,
    reportCompressedSize: false,
    chunkSizeWarningLimit: 400,
    rollupOptions: {
      output: {
        chunkFileNames(chunk) {
          if (chunk.moduleIds.some((id) => id.replace(/\\/g, '/').endsWith(SHARED_MARK))) {
            renamedChunks.set(chunk.name, 'PageHeader')
            return 'assets/PageHeader-[hash].js'
          }
          return 'assets/[name]-[hash].js'
        },
        assetFileNames(asset) {
          const name = asset.name ?? ''
          const renamed = name.endsWith('.css') ? renamedChunks.get(name.slice(0, -4)) : undefined
          return renamed ? `assets/${renamed}-[hash][extname]` : 'assets/[name]-[hash][extname]'
        },
      },
    },
  },
  test: {
    // Tests that need a DOM say so in their first line.
    environment: 'node',
    include: ['src/**/*.test.ts'],
    env: { TZ: 'Asia/Shanghai' },
  },
})

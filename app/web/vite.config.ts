import { svelte } from '@sveltejs/vite-plugin-svelte';
import { defineConfig } from 'vitest/config';

// The shell serves exactly one script, one style sheet and the index document,
// and its content policy admits only the script's own hash and 'self': the
// build must therefore produce a single module chunk with nothing inlined.
export default defineConfig(({ mode }) => ({
  plugins: [svelte()],
  base: '/',
  publicDir: false,
  // Component tests mount views in jsdom and need Svelte's client runtime.
  resolve: mode === 'test' ? { conditions: ['browser'] } : undefined,
  server: {
    host: '127.0.0.1',
    port: 1421,
    strictPort: true,
  },
  build: {
    outDir: '../../dist',
    emptyOutDir: true,
    sourcemap: false,
    assetsInlineLimit: 0,
    modulePreload: { polyfill: false },
    rolldownOptions: {
      output: {
        codeSplitting: false,
      },
    },
  },
  test: {
    environment: 'jsdom',
    include: ['src/**/*.test.ts'],
    setupFiles: ['src/testing/setup.ts'],
  },
}));

import { defineConfig } from 'vite';
import { svelte } from '@sveltejs/vite-plugin-svelte';

// The dev server stands in for the daemon's static handler; DOVRIK_API names the daemon
// (http://127.0.0.1:<port>) whose API and event stream it passes through.
const api = process.env.DOVRIK_API ?? 'http://127.0.0.1:9810';

export default defineConfig({
  plugins: [svelte()],
  build: {
    outDir: 'dist',
    emptyOutDir: true,
    target: 'es2022',
    // The daemon's CSP allows no inline script: keep every script a file of its own.
    assetsInlineLimit: 0,
    modulePreload: { polyfill: false },
    reportCompressedSize: true,
    cssCodeSplit: true,
  },
  server: {
    host: '127.0.0.1',
    proxy: {
      '/api': {
        target: api,
        ws: true,
        changeOrigin: true,
        // The daemon refuses origins other than its own; the page's origin here is the dev server's.
        configure: (proxy) => {
          proxy.on('proxyReq', (req) => req.removeHeader('origin'));
          proxy.on('proxyReqWs', (req) => req.removeHeader('origin'));
        },
      },
    },
  },
});

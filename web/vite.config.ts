import { defineConfig } from 'vite';
import { svelte } from '@sveltejs/vite-plugin-svelte';
import { bundleReport } from './scripts/bundle-report';
import { shellScript } from './scripts/shell-script';
import { catalogKeys } from './scripts/catalog-keys';

// The dev server stands in for the daemon's static handler; DOVRIK_API names the daemon
// (http://127.0.0.1:<port>) whose API and event stream it passes through.
const api = process.env.DOVRIK_API ?? 'http://127.0.0.1:9810';

// A browser's session counts only at the daemon's origin of its run, the one its address leads
// to: the proxy sends that name as the Host (restart the dev server when the daemon restarts).
async function browserHost(): Promise<string | undefined> {
  try {
    const res = await fetch(api + '/', { redirect: 'manual' });
    const to = res.headers.get('location');
    return to ? new URL(to).host : undefined;
  } catch {
    return undefined;
  }
}

const kGroupedPages = [
  'about', 'assistant', 'automation', 'credentials', 'files', 'history', 'integration', 'knownhosts',
  'media', 'network', 'plugins', 'privacy', 'queues', 'settings', 'stats', 'transfer', 'updates',
  'welcome',
];

export default defineConfig(async ({ command }) => {
  const host = command === 'serve' ? await browserHost() : undefined;
  return {
    plugins: [catalogKeys(), svelte(), shellScript(new URL('./public', import.meta.url).pathname), bundleReport(new URL('./public', import.meta.url).pathname)],
    build: {
      outDir: 'dist',
      emptyOutDir: true,
      target: 'es2022',
      // The daemon's CSP allows no inline script: keep every script a file of its own.
      assetsInlineLimit: 0,
      modulePreload: { polyfill: false },
      reportCompressedSize: true,
      cssCodeSplit: true,
      rolldownOptions: {
        output: {
          // Small chunks each carry their own compression dictionary: the pages past the downloads
          // list travel as one chunk, the task page with the add and link-refresh dialogs (all
          // reached from the list) as another, and the pages' texts as one file per language, which
          // weigh a fifth less together than apart. The remote page, with its QR encoder, stays a
          // chunk of its own; a first visit still loads only the frame and the list. What every
          // visit loads anyway travels together too: the Svelte runtime with the frame's code (one
          // chunk beside the entry), and the frame's texts with the list's, per language. What the
          // frame needs only later (the dialog, the navigation's menus, paste and drop, the
          // browser's notices) is left to the chunks that load it.
          codeSplitting: {
            includeDependenciesRecursively: false,
            groups: [
              { name: 'frame', test: /\/node_modules\/svelte\/|\/src\/lib\/(?!DataTable|ShortcutsDialog|Toasts|Dialog\.svelte|NavMenu|pasteDrop|sections|systemNotice|menu\.ts|taskActions|SpeedInput|speed\.ts|tables|request\.svelte)[^/]+$|\/src\/(App\.svelte|router\.ts|i18n\/catalog\.ts|pages\/[^/]+\/route\.ts|pages\/(add\/folder|failures)\/catalog\.ts)$|vite\/preload-helper|^\0catalog-keys:.*\/src\/(pages\/downloads\/)?i18n$/ },
              { name: 'texts-keys', test: /^\0catalog-keys:(?!.*\/(downloads\/later|src\/lib)\/)/ },
              { name: 'frame-en', test: /\/src\/(pages\/downloads\/)?i18n\/en\.json$/ },
              { name: 'frame-fr', test: /\/src\/(pages\/downloads\/)?i18n\/fr\.json$/ },
              { name: 'pages', test: new RegExp(`/pages/(${kGroupedPages.join('|')})/(?!route\\.ts)[^/]+\\.(svelte|ts|css|json)$|/lib/DataTable\\.svelte$`) },
              { name: 'task-add', test: /\/pages\/(task|add|refresh)\/(?!route\.ts)[^/]+\.(svelte|ts|css|json)$/ },
              { name: 'texts-en', test: /\/pages\/(?!downloads\/)[^/]+\/i18n\/en\.json$/ },
              { name: 'texts-fr', test: /\/pages\/(?!downloads\/)[^/]+\/i18n\/fr\.json$/ },
            ],
          },
        },
      },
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
            for (const event of ['proxyReq', 'proxyReqWs'] as const) {
              proxy.on(event, (req) => {
                req.removeHeader('origin');
                if (host) req.setHeader('host', host);
              });
            }
          },
        },
      },
    },
  };
});

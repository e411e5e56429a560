// Prints what a first visit loads and what all chunks weigh, gzip-compressed, against the
// interface's budgets. The first load is the shell (index.html, theme-init.js), the entry chunk
// with its static imports and stylesheet, the downloads page with its stylesheet, and the
// English texts of both. The figures also go to dist/bundle-report.json, which the interface's
// checks hold against the budgets.
import { gzipSync } from 'node:zlib';
import { writeFileSync } from 'node:fs';
import { join } from 'node:path';
import type { Plugin } from 'vite';
import { minifiedShellScript } from './shell-script';

const kFirstLoadBudget = 48 * 1024;
const kAllBudget = 182 * 1024;

type Chunk = { type: 'chunk'; fileName: string; isEntry: boolean; imports: string[]; facadeModuleId: string | null; moduleIds: string[]; code: string; viteMetadata?: { importedCss: Set<string> } };
type Asset = { type: 'asset'; fileName: string; source: string | Uint8Array };

const gz = (s: string | Uint8Array): number => gzipSync(typeof s === 'string' ? Buffer.from(s) : s, { level: 9 }).length;
const kib = (n: number): string => (n / 1024).toFixed(1) + ' KiB';

export function bundleReport(publicDir: string): Plugin {
  return {
    name: 'dovrik-bundle-report',
    apply: 'build',
    writeBundle(options, bundle) {
      const items = Object.values(bundle) as unknown as (Chunk | Asset)[];
      const size = new Map<string, number>();
      for (const it of items) size.set(it.fileName, gz(it.type === 'chunk' ? it.code : it.source));
      const byName = new Map(items.map((i) => [i.fileName, i]));
      const first = new Set<string>(['index.html']);
      const withImports = (name: string): void => {
        if (first.has(name)) return;
        first.add(name);
        const c = byName.get(name);
        if (c?.type !== 'chunk') return;
        c.imports.forEach(withImports);
        c.viteMetadata?.importedCss.forEach((css) => first.add(css));
      };
      const chunks = items.filter((i): i is Chunk => i.type === 'chunk');
      const entry = chunks.find((c) => c.isEntry);
      if (entry) withImports(entry.fileName);
      // By the modules a chunk holds, as a grouped chunk stands for no one module.
      const holds = (c: Chunk, suffix: string): boolean => c.moduleIds.some((id) => id.endsWith(suffix));
      for (const c of chunks) {
        if (['/pages/downloads/DownloadsPage.svelte', '/src/i18n/en.json', '/pages/downloads/i18n/en.json'].some((m) => holds(c, m))) {
          withImports(c.fileName);
        }
      }
      let firstTotal = gz(minifiedShellScript(publicDir));
      for (const f of first) firstTotal += size.get(f) ?? 0;
      let all = 0;
      for (const it of items) if (it.type === 'chunk' || it.fileName.endsWith('.css')) all += size.get(it.fileName) ?? 0;
      const line = (what: string, n: number, budget: number): string =>
        `  ${what}: ${kib(n)} gzip (budget ${kib(budget)}${n > budget ? ', OVER' : ''})`;
      console.log(
        '\n' +
          line(`first load (${first.size + 1} files)`, firstTotal, kFirstLoadBudget) +
          '\n' +
          line('all scripts and stylesheets', all, kAllBudget) +
          '\n  first load: theme-init.js ' +
          [...first].map((f) => `${f} ${kib(size.get(f) ?? 0)}`).join(', '),
      );
      const report = { firstLoad: firstTotal, firstLoadFiles: ['theme-init.js', ...first], all };
      writeFileSync(join(options.dir ?? 'dist', 'bundle-report.json'), JSON.stringify(report, null, 2) + '\n');
    },
  };
}

// A catalog pair (i18n/en.json beside i18n/fr.json) has the same keys, so they travel once: each
// language's module holds only its texts, in the order of the English keys, and takes the keys
// from a module of their own that either language loads. Both languages build the same object
// as the JSON file would. Only the build does it: the dev server's import analysis takes a
// catalog for JSON and leaves its import of the keys unresolved.
import { readFileSync } from 'node:fs';
import { dirname } from 'node:path';
import type { Plugin } from 'vite';

const kCatalog = /\/i18n\/(en|fr)\.json$/;
// Imported by this name; resolved to a virtual module (the NUL keeps other plugins off it).
const kImport = 'catalog-keys:';
const kKeys = '\0' + kImport;

const read = (file: string): Record<string, unknown> => JSON.parse(readFileSync(file, 'utf8'));

export function catalogKeys(): Plugin {
  return {
    name: 'dovrik-catalog-keys',
    apply: 'build',
    enforce: 'pre',
    resolveId(id) {
      return id.startsWith(kImport) ? '\0' + id : null;
    },
    load(id) {
      if (id.startsWith(kKeys)) {
        const dir = id.slice(kKeys.length);
        this.addWatchFile(`${dir}/en.json`);
        return { code: `export default ${JSON.stringify(Object.keys(read(`${dir}/en.json`)))};`, moduleType: 'js' };
      }
      if (!kCatalog.test(id)) return null;
      const dir = dirname(id);
      this.addWatchFile(`${dir}/en.json`);
      const keys = Object.keys(read(`${dir}/en.json`));
      const texts = read(id);
      // A key the other language lacks (npm run check refuses that) stays absent, as it was.
      const values = keys.map((k) => texts[k] ?? null);
      return {
        code:
          `import keys from ${JSON.stringify(kImport + dir)};\n` +
          `const texts = ${JSON.stringify(values)};\n` +
          `export default Object.fromEntries(keys.flatMap((k, i) => (texts[i] === null ? [] : [[k, texts[i]]])));\n`,
        moduleType: 'js',
      };
    },
  };
}

// The script that runs before the first paint (public/theme-init.js) is kept readable in the
// source and served minified: it is part of every first visit.
import { readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { minifySync, type Plugin } from 'vite';

export function minifiedShellScript(publicDir: string): string {
  const name = 'theme-init.js';
  const out = minifySync(name, readFileSync(join(publicDir, name), 'utf8'));
  if (out.errors.length) throw new Error(`minify ${name}: ${out.errors.map((e) => e.message).join('; ')}`);
  return out.code;
}

export function shellScript(publicDir: string): Plugin {
  return {
    name: 'dovrik-shell-script',
    apply: 'build',
    writeBundle(options) {
      writeFileSync(join(options.dir ?? 'dist', 'theme-init.js'), minifiedShellScript(publicDir));
    },
  };
}

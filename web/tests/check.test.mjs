// The interface's own checks: they pass on the sources, and each refuses what it is for.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { mkdtempSync, mkdirSync, writeFileSync, rmSync, existsSync, readdirSync, readFileSync } from 'node:fs';
import { gzipSync } from 'node:zlib';
import { tmpdir } from 'node:os';
import { join, dirname } from 'node:path';
import { fileURLToPath } from 'node:url';

const web = join(dirname(fileURLToPath(import.meta.url)), '..');
const run = (script, dir) => spawnSync(process.execPath, [join(web, 'scripts', script), ...(dir ? [dir] : [])], { encoding: 'utf8' });

function fixture(files) {
  const dir = mkdtempSync(join(tmpdir(), 'dovrik-web-check-'));
  for (const [name, text] of Object.entries(files)) {
    mkdirSync(dirname(join(dir, name)), { recursive: true });
    writeFileSync(join(dir, name), text);
  }
  return dir;
}

test('npm run check passes: types, Svelte warnings, the markup ban and the catalogs', () => {
  const r = spawnSync('npm', ['run', 'check', '--silent'], { cwd: web, encoding: 'utf8' });
  assert.equal(r.status, 0, r.stdout + r.stderr);
});

test('the markup ban refuses every way of making markup or code from a string', () => {
  const cases = {
    'src/a.svelte': '<p>{@html name}</p>',
    'src/b.ts': 'el.innerHTML = name;',
    'src/c.ts': 'el.outerHTML = name;',
    'src/d.ts': "el.insertAdjacentHTML('beforeend', name);",
    'src/e.ts': 'document.write(name);',
    'src/f.ts': 'eval(code);',
    'src/g.ts': "new Function('return 1');",
    'src/h.ts': "range.createContextualFragment(name);",
  };
  for (const [name, text] of Object.entries(cases)) {
    const dir = fixture({ [name]: text, 'index.html': '<script src="/x.js"></script>' });
    const r = run('lint-text.mjs', dir);
    rmSync(dir, { recursive: true });
    assert.equal(r.status, 1, `${name} passed`);
  }
  const inline = fixture({ 'index.html': '<script>alert(1)</script>' });
  assert.equal(run('lint-text.mjs', inline).status, 1, 'an inline script passed');
  rmSync(inline, { recursive: true });
  const fine = fixture({ 'src/ok.ts': 'el.textContent = name; // no markup', 'index.html': '<script src="/x.js"></script>' });
  assert.equal(run('lint-text.mjs', fine).status, 0);
  rmSync(fine, { recursive: true });
});

test('the catalog check refuses a missing key, a changed placeholder and a plural in one language', () => {
  const cases = [
    [{ a: 'A', b: 'B' }, { a: 'A' }, /missing "b"/],
    [{ a: 'Hello {name}' }, { a: 'Bonjour {nom}' }, /placeholders/],
    [{ a: { one: '{count} file', other: '{count} files' } }, { a: '{count} fichiers' }, /plural message in one language/],
    [{ a: { one: 'x' } }, { a: { one: 'x' } }, /without an "other" form/],
  ];
  for (const [en, fr, why] of cases) {
    const dir = fixture({ 'src/i18n/en.json': JSON.stringify(en), 'src/i18n/fr.json': JSON.stringify(fr) });
    const r = run('check-catalogs.mjs', dir);
    rmSync(dir, { recursive: true });
    assert.equal(r.status, 1, JSON.stringify(en));
    assert.match(r.stderr, why);
  }
});

test('every script and stylesheet of the built interface weighs at most 182 KiB gzip in all', (t) => {
  const assets = join(web, 'dist', 'assets');
  if (!existsSync(assets)) return t.skip('the interface is not built (web/dist)');
  let total = 0;
  for (const name of readdirSync(assets)) {
    if (name.endsWith('.js') || name.endsWith('.css')) total += gzipSync(readFileSync(join(assets, name)), { level: 9 }).length;
  }
  assert.ok(total <= 182 * 1024, `${(total / 1024).toFixed(1)} KiB gzip`);
});

test('what a first visit loads of the built interface weighs at most 48 KiB gzip', (t) => {
  const file = join(web, 'dist', 'bundle-report.json');
  if (!existsSync(file)) return t.skip('the interface is not built (web/dist)');
  const { firstLoad, firstLoadFiles } = JSON.parse(readFileSync(file, 'utf8'));
  // What the build's report counted is still what dist holds (not a report of an older build).
  for (const f of firstLoadFiles) assert.ok(existsSync(join(web, 'dist', f)), f);
  assert.ok(firstLoad <= 48 * 1024, `${(firstLoad / 1024).toFixed(1)} KiB gzip: ${firstLoadFiles.join(', ')}`);
});

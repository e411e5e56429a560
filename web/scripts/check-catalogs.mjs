// English and French must say the same things: each catalog pair (i18n/en.json beside
// i18n/fr.json) has the same keys, the same placeholders per key, and plural messages with
// an `other` form in both.
import { readFileSync, readdirSync, statSync, existsSync } from 'node:fs';
import { join, relative } from 'node:path';

// The folder checked: web/, or the one given (the tests give fixtures).
const root = process.argv[2] ?? new URL('..', import.meta.url).pathname;

function* dirs(dir) {
  for (const name of readdirSync(dir)) {
    const p = join(dir, name);
    if (statSync(p).isDirectory()) {
      if (name === 'i18n') yield p;
      else yield* dirs(p);
    }
  }
}

const placeholders = (m) => {
  const texts = typeof m === 'string' ? [m] : Object.values(m);
  const set = new Set();
  for (const s of texts) for (const x of String(s).matchAll(/\{(\w+)\}/g)) set.add(x[1]);
  return [...set].sort().join(',');
};

let bad = 0;
const fail = (msg) => {
  console.error(msg);
  bad++;
};
let pairs = 0;
for (const dir of dirs(join(root, 'src'))) {
  const rel = relative(root, dir);
  const enPath = join(dir, 'en.json');
  const frPath = join(dir, 'fr.json');
  if (!existsSync(enPath) || !existsSync(frPath)) {
    fail(`${rel}: needs both en.json and fr.json`);
    continue;
  }
  pairs++;
  const en = JSON.parse(readFileSync(enPath, 'utf8'));
  const fr = JSON.parse(readFileSync(frPath, 'utf8'));
  for (const k of Object.keys(en)) if (!(k in fr)) fail(`${rel}/fr.json: missing "${k}"`);
  for (const k of Object.keys(fr)) if (!(k in en)) fail(`${rel}/en.json: missing "${k}"`);
  for (const [k, v] of Object.entries(en)) {
    const w = fr[k];
    if (w === undefined) continue;
    for (const [lang, m] of [['en', v], ['fr', w]]) {
      if (typeof m === 'object' && (m === null || typeof m.other !== 'string')) {
        fail(`${rel}/${lang}.json: "${k}" is a plural message without an "other" form`);
      } else if (typeof m !== 'string' && typeof m !== 'object') {
        fail(`${rel}/${lang}.json: "${k}" is neither a text nor plural forms`);
      }
    }
    if ((typeof v === 'string') !== (typeof w === 'string')) {
      fail(`${rel}: "${k}" is a plural message in one language only`);
    }
    if (placeholders(v) !== placeholders(w)) {
      fail(`${rel}: "${k}" has placeholders {${placeholders(v)}} in English and {${placeholders(w)}} in French`);
    }
  }
}
if (!pairs) fail('no catalogs found');
if (bad) process.exit(1);
console.log(`catalogs: ${pairs} pairs agree`);

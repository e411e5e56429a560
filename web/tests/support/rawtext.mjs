// What a page shows a reader must be a sentence, a label or the user's own data: never a key of
// the catalogs, a setting's dotted key, an API member name, a code of the daemon or a JSON object.
// The check reads the visible text nodes (a setting's key shown on purpose for the command line
// is <code>) with the links, paths and file names the fixtures put there taken out.
import { readFileSync, readdirSync, existsSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';

const src = join(dirname(fileURLToPath(import.meta.url)), '..', '..', 'src');

/** Every key of every catalog (the frame's and each page's). */
export function catalogKeys() {
  const keys = new Set(Object.keys(JSON.parse(readFileSync(join(src, 'i18n', 'en.json'), 'utf8'))));
  for (const page of readdirSync(join(src, 'pages'))) {
    const file = join(src, 'pages', page, 'i18n', 'en.json');
    if (existsSync(file)) for (const k of Object.keys(JSON.parse(readFileSync(file, 'utf8')))) keys.add(k);
  }
  return keys;
}

/** The dotted keys of a settings tree (GET /settings), groups and leaves. */
export function settingsKeys(tree, prefix = '', out = new Set()) {
  for (const [k, v] of Object.entries(tree ?? {})) {
    const key = prefix ? `${prefix}.${k}` : k;
    if (prefix) out.add(key);
    if (v && typeof v === 'object' && !Array.isArray(v)) settingsKeys(v, key, out);
  }
  return out;
}

/** The visible text nodes of the page, each trimmed, outside <code>, <pre> and form controls. */
export async function visibleTexts(page) {
  return page.evaluate(() => {
    const out = [];
    const walk = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
    for (let n = walk.nextNode(); n; n = walk.nextNode()) {
      const text = n.textContent.trim();
      const el = n.parentElement;
      if (!text || !el || el.closest('code, pre, script, style, textarea, select, .visually-hidden')) continue;
      if (!el.checkVisibility({ visibilityProperty: true })) continue;
      out.push(text);
    }
    return out;
  });
}

/**
 * The faults in these texts: each as "<kind>: <text>". `keys` are the catalog and settings keys;
 * `ignore` the user data the fixtures control (names, links, folders), taken out first.
 */
export function rawFaults(texts, keys, ignore = []) {
  const faults = [];
  for (const whole of texts) {
    let text = whole;
    for (const s of ignore) if (s) text = text.split(s).join(' ');
    // Links and absolute paths are data.
    text = text.replace(/\b[a-z][a-z0-9+.-]*:\/\/\S+/gi, ' ').replace(/(^|\s)\/\S*/g, ' ');
    for (const m of text.matchAll(/\b[a-z][A-Za-z0-9]*(?:\.[A-Za-z0-9_]+)+\b/g)) {
      if (keys.has(m[0])) faults.push(`key: ${whole}`);
    }
    if (/^[a-z]+(?:[A-Z][a-z0-9]*)+$/.test(text.trim())) faults.push(`member name: ${whole}`);
    if (/\b[a-z][a-z0-9]*(?:_[a-z0-9]+)+\b/.test(text)) faults.push(`code: ${whole}`);
    if (/\{\s*"[^"]*"\s*:/.test(text)) faults.push(`JSON: ${whole}`);
  }
  return [...new Set(faults)];
}

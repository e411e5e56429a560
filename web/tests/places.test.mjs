// The assistant's texts send people to places and buttons by name ("Settings › Network",
// "(Refresh link)"): each must exist in the interface under that name, in both languages. The
// texts are read from the daemon's sources (its C++ string literals) and the welcome's catalogs,
// the names from the web catalogs; no daemon is started.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync, readdirSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';

const web = join(dirname(fileURLToPath(import.meta.url)), '..');
const assistant = join(web, '..', 'src', 'assistant');
const catalog = (page, lang) => JSON.parse(readFileSync(join(web, 'src', ...(page ? ['pages', page] : []), 'i18n', `${lang}.json`), 'utf8'));

/** The string literals of a C++ source, adjacent ones joined as the compiler joins them. */
export function literals(src) {
  const out = [];
  let cur = null; // the literal being joined, or null after any other token
  let i = 0;
  const escapes = { n: '\n', t: '\t', r: '\r', '"': '"', "'": "'", '\\': '\\', '?': '?', a: '\x07', b: '\b', f: '\f', v: '\v', 0: '\0' };
  while (i < src.length) {
    const c = src[i];
    if (c === '/' && src[i + 1] === '/') {
      i = src.indexOf('\n', i);
      if (i < 0) break;
      continue;
    }
    if (c === '/' && src[i + 1] === '*') {
      i = src.indexOf('*/', i + 2) + 2;
      continue;
    }
    if (/\s/.test(c)) {
      i++;
      continue;
    }
    const raw = /^(?:u8|u|U|L)?R"([^()\\\s]{0,16})\(/.exec(src.slice(i, i + 24));
    const plain = /^(?:u8|u|U|L)?"/.exec(src.slice(i, i + 4));
    if (raw && (i === 0 || !/\w/.test(src[i - 1]))) {
      const end = src.indexOf(`)${raw[1]}"`, i + raw[0].length);
      const text = src.slice(i + raw[0].length, end);
      i = end + raw[1].length + 2;
      cur === null ? out.push((cur = [text])) : cur.push(text);
      continue;
    }
    if (plain && (i === 0 || !/\w/.test(src[i - 1]) || plain[0].length > 1)) {
      let j = i + plain[0].length;
      let text = '';
      while (src[j] !== '"') {
        if (src[j] === '\\') {
          const e = src[j + 1];
          if (e === 'x') {
            const m = /^[0-9a-fA-F]+/.exec(src.slice(j + 2));
            text += String.fromCharCode(parseInt(m[0], 16));
            j += 2 + m[0].length;
          } else {
            text += escapes[e] ?? e;
            j += 2;
          }
        } else text += src[j++];
      }
      i = j + 1;
      cur === null ? out.push((cur = [text])) : cur.push(text);
      continue;
    }
    if (c === "'" && !/[0-9a-fA-F]/.test(src[i - 1] ?? '')) {
      // A character literal: skip it whole, so a quote inside is not taken for a string.
      i = src[i + 1] === '\\' ? src.indexOf("'", i + 3) + 1 : i + 3;
      cur = null;
      continue;
    }
    cur = null;
    i++;
  }
  // The literals are UTF-8 bytes in the source, already decoded by readFileSync.
  return out.map((parts) => parts.join(''));
}

function assistantTexts() {
  const texts = [];
  const visit = (dir) => {
    for (const e of readdirSync(dir, { withFileTypes: true })) {
      const p = join(dir, e.name);
      if (e.isDirectory()) {
        if (e.name !== 'testdata') visit(p);
      } else if (e.name.endsWith('.cc') && !e.name.endsWith('_test.cc')) {
        texts.push(...literals(readFileSync(p, 'utf8')));
      }
    }
  };
  visit(assistant);
  return texts;
}

const langs = {
  en: { settings: 'Settings', add: 'Add' },
  fr: { settings: 'Paramètres', add: 'Ajouter' },
};

/**
 * What the interface offers in one language: the settings page's sections and the pages it links
 * to, each with the names found inside it (group titles and setting names), and the buttons of
 * the task page, the download list and the add dialog.
 */
function interfaceNames(lang) {
  const s = catalog('settings', lang);
  const places = new Map();
  for (const [k, v] of Object.entries(s)) {
    const m = /^settings\.(section|page)\.(\w+)$/.exec(k);
    if (!m) continue;
    const inside = Object.entries(s)
      .filter(([kk]) => kk.startsWith(`settings.group.${m[2]}.`) || kk.startsWith(`settings.label.${m[2]}.`))
      .map(([, vv]) => vv);
    places.set(v, inside);
  }
  const buttons = new Set();
  // The list's row menu and bulk bar keep their texts beside the list's.
  for (const page of ['task', 'downloads', 'downloads/later']) {
    for (const [k, v] of Object.entries(catalog(page, lang))) {
      if (/(^|\.)action\.\w+$/.test(k) && typeof v === 'string') buttons.add(v.replace(/…$/, ''));
    }
  }
  const add = new Set(Object.entries(catalog('add', lang)).filter(([k]) => /^add\.action\./.test(k)).map(([, v]) => v));
  return { places, buttons, add };
}

// The place a text names after "Settings › ": the phrase up to the next punctuation must be a
// name of the interface, or begin with one and go on with the sentence (a lower-case word, not
// "&" or "and", which would make the name a longer one).
function placeAt(rest, names) {
  const phrase = /^[^.,;:()»\n]*?(?= › |[.,;:()»\n]|$)/.exec(rest)[0].trimEnd();
  const sorted = [...names].sort((a, b) => b.length - a.length);
  if (sorted.includes(phrase)) return phrase;
  return sorted.find((n) => phrase.startsWith(n + ' ') && /^ (?!&|and |et )[\p{Ll}]/u.test(phrase.slice(n.length)));
}

/** Every place or button a text names that the interface lacks, as readable lines. */
export function missingNames(texts) {
  const names = Object.fromEntries(Object.keys(langs).map((l) => [l, interfaceNames(l)]));
  const buttons = new Set(Object.values(names).flatMap((n) => [...n.buttons]));
  const bad = new Set();
  for (const text of texts) {
    for (const [lang, { settings, add: addWord }] of Object.entries(langs)) {
      const { places, add } = names[lang];
      for (const m of text.matchAll(new RegExp(`${settings} › `, 'g'))) {
        const rest = text.slice(m.index + m[0].length);
        const place = placeAt(rest, places.keys());
        if (!place) {
          bad.add(`${settings} › ${rest.slice(0, 40)}`);
          continue;
        }
        const after = rest.slice(place.length);
        if (after.startsWith(' › ') && !placeAt(after.slice(3), places.get(place))) {
          bad.add(`${settings} › ${place} › ${after.slice(3, 43)}`);
        }
      }
      for (const m of text.matchAll(new RegExp(`${addWord} › `, 'g'))) {
        const rest = text.slice(m.index + m[0].length);
        if (!placeAt(rest, add)) bad.add(`${addWord} › ${rest.slice(0, 40)}`);
      }
    }
    // A button is named in parentheses: a short capitalised phrase of words, no figures.
    for (const m of text.matchAll(/\(([\p{Lu}][\p{Ll}]+(?: [\p{Ll}]+){0,2})\)/gu)) {
      if (!buttons.has(m[1])) bad.add(`(${m[1]})`);
    }
  }
  return [...bad].sort();
}

// The interface's own welcome names places the same way.
const texts = [...assistantTexts(), ...['en', 'fr'].flatMap((l) => Object.values(catalog('welcome', l)))];

test('the reader of the sources sees the assistant texts whole', () => {
  // Texts split over several source lines come back joined.
  assert.deepEqual(literals('a("x" /* c */ "y" // z\n "\\tq\\"q"); b(\'"\', "w");'), ['xy\tq"q', 'w']);
  assert.deepEqual(literals('auto r = R"re((a|"b"))re"; auto s = u8"t";'), ['(a|"b")', 't']);
  assert.ok(texts.some((t) => t.includes('Settings › Network')), 'no English place found');
  assert.ok(texts.some((t) => t.includes('Paramètres › Réseau')), 'no French place found');
  assert.ok(texts.some((t) => t.includes('(Refresh link)')) && texts.some((t) => t.includes('(Actualiser le lien)')));
});

test('every place and button the assistant names exists in the interface under that name', () => {
  assert.deepEqual(missingNames(texts), [], 'the texts name what the interface does not have');
});

test('a place or button the interface lacks is caught', () => {
  assert.deepEqual(
    missingNames(['Open Settings › Nowhere at all.', 'See Settings › Downloads › No such group.', 'Press (Launch now).', 'Use Add › Nothing.', 'Voir Paramètres › Réseau et plus (Lancer).']),
    ['(Lancer)', '(Launch now)', 'Add › Nothing.', 'Paramètres › Réseau et plus (Lancer).', 'Settings › Downloads › No such group.', 'Settings › Nowhere at all.'],
  );
  assert.deepEqual(missingNames(['Settings › Downloads: fine (Start).', 'Dans Paramètres › Réseau un proxy (Démarrer).']), []);
});

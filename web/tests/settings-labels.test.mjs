// Every setting the page can show has a name in English and in French, every group a title
// and every value of a menu a text; the catalogs name nothing the tree lacks. A setting added
// to the daemon's defaults without its texts fails here.
import { test, before } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { startDaemon } from './support/daemon.mjs';

const pageDir = join(dirname(fileURLToPath(import.meta.url)), '..', 'src', 'pages', 'settings');
const read = (name) => JSON.parse(readFileSync(join(pageDir, name), 'utf8'));
const catalogs = { en: read('i18n/en.json'), fr: read('i18n/fr.json') };
let defaults;
let choices;
let leaves;
let groups;

before(async () => {
  const daemon = await startDaemon();
  try {
    ({ defaults, choices } = await daemon.api('GET', '/settings/schema'));
    // Told by the daemon, never set, and the interfaces' own record: the page offers neither.
    delete defaults.api.remote.passwordSet;
    delete defaults.ui;
  } finally {
    await daemon.stop();
  }
  ({ leaves, groups } = walk(defaults, '', { leaves: [...kRecorded], groups: [] }));
});

// Members the daemon hands out only once it has recorded them, so the defaults lack them.
const kRecorded = ['api.remote.certFingerprint', 'updates.lastCheck'];

// A record with members is a group; anything else (an empty record is a map such as
// bandwidth.perHost) is one setting.
function walk(node, prefix, out) {
  for (const [name, v] of Object.entries(node)) {
    const key = prefix ? `${prefix}.${name}` : name;
    if (v && typeof v === 'object' && !Array.isArray(v) && Object.keys(v).length) {
      if (prefix) out.groups.push(key);
      walk(v, key, out);
    } else if (key !== 'version') {
      out.leaves.push(key);
    }
  }
  return out;
}

test('the walk sees the whole tree', () => {
  // A guard on the walk itself: a few settings from deep and shallow places.
  for (const k of ['downloads.maxActive', 'downloads.retry.retryOnHttp', 'bandwidth.perHost', 'organize.categories', 'network.dns.dohUrl']) {
    assert.ok(leaves.includes(k), k);
  }
  assert.ok(groups.includes('downloads.retry') && !groups.includes('downloads'));
  assert.ok(leaves.length > 150, String(leaves.length));
});

test('every setting, group and menu value has its text in both languages', () => {
  const wanted = [
    ...leaves.map((k) => `settings.label.${k}`),
    ...groups.map((k) => `settings.group.${k}`),
    ...Object.entries(choices).flatMap(([k, values]) => values.filter(Boolean).map((v) => `settings.choice.${k}.${v}`)),
  ];
  for (const [lang, cat] of Object.entries(catalogs)) {
    const missing = wanted.filter((k) => typeof cat[k] !== 'string' || !cat[k].trim());
    assert.deepEqual(missing, [], `${lang}.json lacks these texts`);
  }
  for (const k of Object.keys(choices)) assert.ok(leaves.includes(k), `${k} among the choices is not a setting`);
});

test('the catalogs name no setting, group or menu value the tree lacks', () => {
  const known = new Set([
    ...leaves.flatMap((k) => [`settings.label.${k}`, `settings.hint.${k}`]),
    ...groups.map((k) => `settings.group.${k}`),
    ...Object.entries(choices).flatMap(([k, values]) => values.map((v) => `settings.choice.${k}.${v}`)),
  ]);
  for (const [lang, cat] of Object.entries(catalogs)) {
    const stale = Object.keys(cat).filter((k) => /^settings\.(label|hint|group|choice)\./.test(k) && !known.has(k));
    assert.deepEqual(stale, [], `${lang}.json has texts for nothing`);
  }
});

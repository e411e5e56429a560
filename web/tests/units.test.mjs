// Sizes and speeds are written as the command line writes them (its HumanBytes and HumanSpeed):
// the same steps, units and decimals, with the language's decimal mark and French unit names.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import ts from 'typescript';

const load = async (name) => {
  const source = readFileSync(new URL(`../src/lib/${name}.ts`, import.meta.url), 'utf8');
  const js = ts.transpileModule(source, { compilerOptions: { module: ts.ModuleKind.ESNext, target: ts.ScriptTarget.ES2022 } }).outputText;
  return import('data:text/javascript;base64,' + Buffer.from(js).toString('base64'));
};
const { humanBytes, humanSpeed } = await load('units');
const { parseSpeed, speedParts } = await load('speed');

const KiB = 1024;
const MiB = 1024 * KiB;

test('byte counts take the command line units, steps and decimals in both languages', () => {
  const rows = [
    // [bytes, English, French]
    [0, '0 B', '0 o'],
    [27, '27 B', '27 o'],
    [1023, '1023 B', '1023 o'],
    [1024, '1.0 KiB', '1,0 Kio'],
    [1536, '1.5 KiB', '1,5 Kio'],
    [99.94 * KiB, '99.9 KiB', '99,9 Kio'],
    [102_349, '100.0 KiB', '100,0 Kio'],
    [100 * KiB, '100 KiB', '100 Kio'],
    [100.5 * KiB, '100 KiB', '100 Kio'],
    [101.5 * KiB, '102 KiB', '102 Kio'],
    [1023 * KiB, '1023 KiB', '1023 Kio'],
    [30 * MiB, '30.0 MiB', '30,0 Mio'],
    [200 * MiB, '200 MiB', '200 Mio'],
    // A tie rounds to the even digit, as printf does.
    [5.25 * 1024 * MiB, '5.2 GiB', '5,2 Gio'],
    [5.75 * 1024 * MiB, '5.8 GiB', '5,8 Gio'],
    [2 ** 62, '4.0 EiB', '4,0 Eio'],
    [2 ** 72, '4096 EiB', '4096 Eio'],
    [-1, '—', '—'],
    [undefined, '—', '—'],
  ];
  for (const [n, en, fr] of rows) {
    assert.equal(humanBytes(n, 'en'), en, `${n} in English`);
    assert.equal(humanBytes(n, 'fr'), fr, `${n} in French`);
  }
});

test('speeds are byte counts per second; none is a dash', () => {
  assert.equal(humanSpeed(1.5 * MiB, 'en'), '1.5 MiB/s');
  assert.equal(humanSpeed(1.5 * MiB, 'fr'), '1,5 Mio/s');
  assert.equal(humanSpeed(512, 'en'), '512 B/s');
  for (const none of [0, -5, undefined]) assert.equal(humanSpeed(none, 'en'), '—');
});

test('a typed speed limit is read in its unit or the one written after it, and a stored one is shown exactly', () => {
  const rows = [
    // [text, step of the unit menu, bytes/s]
    ['', 2, 0],
    ['0', 1, 0],
    ['2', 2, 2 * MiB],
    ['1,5', 1, 1536],
    ['.5', 2, 512 * KiB],
    ['2M', 0, 2 * MiB],
    ['1.5 MiB/s', 1, 1.5 * MiB],
    ['500 Kio', 2, 500 * KiB],
    ['100 B', 2, 100],
    ['1g', 0, 1024 * MiB],
    ['-1', 1, null],
    ['2 MB extra', 1, null],
    ['abc', 1, null],
    ['9'.repeat(20), 0, null],
  ];
  for (const [text, step, want] of rows) assert.equal(parseSpeed(text, step), want, JSON.stringify(text));
  for (const [bps, en, fr] of [
    [0, { text: '', step: 2 }, { text: '', step: 2 }],
    [2 * MiB, { text: '2', step: 2 }, { text: '2', step: 2 }],
    [1536, { text: '1.5', step: 1 }, { text: '1,5', step: 1 }],
    [1000 * KiB, { text: '1000', step: 1 }, { text: '1000', step: 1 }],
    [3_000_000, { text: '3000000', step: 0 }, { text: '3000000', step: 0 }],
    [500, { text: '500', step: 0 }, { text: '500', step: 0 }],
  ]) {
    assert.deepEqual(speedParts(bps, 'en'), en, String(bps));
    assert.deepEqual(speedParts(bps, 'fr'), fr, String(bps));
    if (bps) assert.equal(parseSpeed(en.text, en.step), bps, 'back from ' + bps);
  }
});

// What the add dialog makes of typed, pasted, dragged and chosen input, as tables of cases.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import './support/ts.mjs';

const { isPattern, parseLinks, linksFromTransfer, fileRole, toBase64, readFiles, maxDocBytes } = await import(
  '../src/pages/add/links.ts'
);

test('a line is a pattern only for a range or a list outside an IPv6 host and the fragment', () => {
  const cases = [
    ['https://example.com/file[1-3].bin', true],
    ['https://example.com/{a,b}.iso', true],
    ['https://host[1-2].example.com/f', true],
    ['example.com/part[01-10]', true],
    ['https://example.com/file[1].bin', false],
    ['https://example.com/{a}.iso', false],
    ['https://example.com/\\[1-3\\].bin', false],
    ['https://[2001:db8::1]/file', false],
    ['https://user@[2001:db8::1]:8080/{a,b}', true],
    ['https://example.com/f#[1-3]', false],
    ['magnet:?xt=urn:btih:abc&dn=x', false],
  ];
  for (const [line, want] of cases) assert.equal(isPattern(line), want, line);
});

test('text splits into links and patterns, one a line, without blanks, comments and repeats', () => {
  const cases = [
    ['', { links: [], patterns: [] }],
    [
      ' https://a/x \r\n\n# a note\rhttps://a/x\nhttps://a/[1-2]\r\nhttps://b/y\n',
      { links: ['https://a/x', 'https://b/y'], patterns: ['https://a/[1-2]'] },
    ],
    ['https://a/{p,q}\nhttps://a/{p,q}', { links: [], patterns: ['https://a/{p,q}'] }],
    ['not a link', { links: ['not a link'], patterns: [] }],
  ];
  for (const [text, want] of cases) assert.deepEqual(parseLinks(text), want, JSON.stringify(text));
});

test('a dragged URL list wins over its plain text and loses its comments', () => {
  const cases = [
    ['https://a/1\r\n# comment\r\nhttps://a/2\r\n', 'plain', 'https://a/1\nhttps://a/2'],
    ['', 'https://a/1\nhttps://a/2', 'https://a/1\nhttps://a/2'],
    ['', '', ''],
  ];
  for (const [uriList, text, want] of cases) assert.equal(linksFromTransfer(uriList, text), want);
});

test('a file is a torrent, a metalink or a list by its name or its type', () => {
  const cases = [
    ['Ubuntu.TORRENT', '', 'torrent'],
    ['blob', 'application/x-bittorrent', 'torrent'],
    ['files.metalink', '', 'metalink'],
    ['files.meta4', '', 'metalink'],
    ['doc', 'application/metalink4+xml', 'metalink'],
    ['links.txt', '', 'list'],
    ['links.LST', '', 'list'],
    ['a.urls', '', 'list'],
    ['a.list', '', 'list'],
    ['dropped', 'text/uri-list', 'list'],
    ['notes', 'text/plain', 'list'],
    ['photo.jpg', 'image/jpeg', null],
    ['archive.torrent.zip', '', null],
  ];
  for (const [name, type, want] of cases) assert.equal(fileRole(name, type), want, `${name} ${type}`);
});

test('bytes become base64, a large file too', () => {
  assert.equal(toBase64(new Uint8Array([])), '');
  assert.equal(toBase64(new TextEncoder().encode('Dovrik!')), Buffer.from('Dovrik!').toString('base64'));
  const big = new Uint8Array(0x8000 * 2 + 5).map((_, i) => (i * 7) & 0xff);
  assert.equal(toBase64(big), Buffer.from(big).toString('base64'));
});

test('chosen files become documents and link text, and the rest are refused with why', async () => {
  const unreadable = new File(['x'], 'broken.torrent');
  unreadable.arrayBuffer = () => Promise.reject(new Error('gone'));
  const huge = new File(['x'], 'huge.meta4');
  Object.defineProperty(huge, 'size', { value: maxDocBytes + 1 });
  const got = await readFiles([
    new File(['https://a/1'], 'one.txt'),
    new File([new Uint8Array([1, 2, 3])], 'a.torrent'),
    new File(['https://a/2\n'], 'two.list'),
    new File(['https://a/3'], 'three.urls'),
    new File(['<metalink/>'], 'm.metalink'),
    new File(['?'], 'photo.png', { type: 'image/png' }),
    huge,
    unreadable,
  ]);
  assert.equal(got.text, 'https://a/1\nhttps://a/2\nhttps://a/3');
  assert.deepEqual(got.docs, [
    { name: 'a.torrent', kind: 'torrent', data: 'AQID', size: 3 },
    { name: 'm.metalink', kind: 'metalink', data: Buffer.from('<metalink/>').toString('base64'), size: 11 },
  ]);
  assert.deepEqual(got.refused, [
    { name: 'photo.png', why: 'type' },
    { name: 'huge.meta4', why: 'size' },
    { name: 'broken.torrent', why: 'read' },
  ]);
});

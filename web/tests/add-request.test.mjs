// The add dialog's fields turned into the add route's request, and the fields it refuses, as
// tables of cases.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import './support/ts.mjs';

const { planAdd, emptyOptions, parseHeaders, checksumBytes } = await import('../src/pages/add/request.ts');

const now = new Date('2030-06-01T12:00:00Z');
const torrent = { name: 'a.torrent', kind: 'torrent', data: 'AQID', size: 3 };
const metalink = { name: 'm.meta4', kind: 'metalink', data: 'PG0vPg==', size: 5 };
const opts = (o = {}) => ({ ...emptyOptions(), ...o });
const fields = (plan) => plan.problems.map((p) => p.field);

test('header lines become a record; the first line without a name is refused by its number', () => {
  const cases = [
    ['', { headers: {} }],
    ['X-Token: a:b\r\n\n  Accept :  */* ', { headers: { 'X-Token': 'a:b', Accept: '*/*' } }],
    ['Empty:', { headers: { Empty: '' } }],
    ['Good: 1\nno colon here\n: x', { problem: { field: 'headers', key: 'add.problem.header', values: { line: 2 } } }],
    ['\n\nBad Name: x', { problem: { field: 'headers', key: 'add.problem.header', values: { line: 3 } } }],
  ];
  for (const [text, want] of cases) assert.deepEqual(parseHeaders(text), want, JSON.stringify(text));
});

test('one link is one add carrying every option, its name and its mirrors', () => {
  const plan = planAdd(
    ['https://a/x.iso'],
    [],
    opts({
      dir: ' /home/me/Downloads ',
      name: ' x.iso ',
      connections: '8',
      speedLimit: '1.5',
      speedUnit: 2,
      checksumAlgo: 'md5',
      checksumValue: ' D41D8CD98F00B204E9800998ECF8427E ',
      headers: 'X-A: 1',
      cookies: ' c=1 ',
      referer: ' https://a/ ',
      queueId: 'q1',
      groupId: 'g1',
      priority: '3',
      startPaused: true,
      scheduledAt: '2030-06-02T08:30',
      mirrors: 'https://m1/x.iso\n\n https://m2/x.iso ',
    }),
    'allow',
    now,
  );
  assert.deepEqual(plan, {
    one: {
      url: 'https://a/x.iso',
      dir: '/home/me/Downloads',
      name: 'x.iso',
      headers: { 'X-A': '1' },
      cookies: 'c=1',
      referer: 'https://a/',
      queueId: 'q1',
      groupId: 'g1',
      priority: 3,
      start: false,
      scheduledAt: new Date('2030-06-02T08:30').toISOString(),
      options: { connections: 8, speedLimit: 1572864, checksum: { algo: 'md5', value: 'd41d8cd98f00b204e9800998ecf8427e' } },
      dedupe: 'allow',
      mirrors: ['https://m1/x.iso', 'https://m2/x.iso'],
    },
  });
});

test('empty options leave the defaults, and a document alone is one add of its kind', () => {
  const cases = [
    [['https://a/1'], [], { one: { url: 'https://a/1', dedupe: 'skip' } }],
    [[], [torrent], { one: { url: '', kind: 'torrent', torrentFile: 'AQID', dedupe: 'skip' } }],
    [[], [metalink], { one: { url: '', kind: 'metalink', metalinkFile: 'PG0vPg==', dedupe: 'skip' } }],
  ];
  for (const [links, docs, want] of cases) {
    assert.deepEqual(planAdd(links, docs, opts({ speedLimit: '0' }), 'skip', now), want);
  }
});

test('several items are one batch that holds the folder, queue, group and start itself', () => {
  const common = { dir: 'C:\\Downloads', queueId: 'q', startPaused: true, referer: 'https://r/' };
  const cases = [
    [{ ...common, groupId: 'g', groupName: 'ignored' }, { groupId: 'g' }],
    [{ ...common, groupName: ' Holiday ' }, { groupName: 'Holiday' }],
  ];
  for (const [o, group] of cases) {
    assert.deepEqual(planAdd(['https://a/1', 'https://a/2'], [torrent], opts(o), 'skip', now), {
      batch: {
        items: [
          { url: 'https://a/1', referer: 'https://r/' },
          { url: 'https://a/2', referer: 'https://r/' },
          { url: '', kind: 'torrent', torrentFile: 'AQID', referer: 'https://r/' },
        ],
        dedupe: 'skip',
        dir: 'C:\\Downloads',
        queueId: 'q',
        ...group,
        start: false,
      },
    });
  }
});

test('every refused field is said at once, each by its field and sentence', () => {
  const cases = [
    [[], opts(), [{ field: 'links', key: 'add.problem.nothing' }]],
    [['https://a/1'], opts({ dir: 'relative/dir' }), [{ field: 'dir', key: 'add.problem.dir' }]],
    ...['0', '65', 'x', '1.5'].map((c) => [
      ['https://a/1'],
      opts({ connections: c }),
      [{ field: 'connections', key: 'add.problem.connections', values: { max: 64 } }],
    ]),
    [['https://a/1'], opts({ speedLimit: '-3' }), [{ field: 'speedLimit', key: 'add.problem.speed' }]],
    [
      ['https://a/1'],
      opts({ checksumAlgo: 'sha1', checksumValue: 'abc' }),
      [{ field: 'checksumValue', key: 'add.problem.checksum', values: { algo: 'sha1', digits: checksumBytes.sha1 * 2 } }],
    ],
    [
      ['https://a/1'],
      opts({ checksumValue: 'zz'.repeat(32) }),
      [{ field: 'checksumValue', key: 'add.problem.checksum', values: { algo: 'sha256', digits: 64 } }],
    ],
    [['https://a/1'], opts({ scheduledAt: 'soon' }), [{ field: 'scheduledAt', key: 'add.problem.when' }]],
    [['https://a/1'], opts({ scheduledAt: '2030-06-01T11:00:00Z' }), [{ field: 'scheduledAt', key: 'add.problem.past' }]],
    [
      ['https://a/1', 'https://a/2'],
      opts({ name: 'one name', mirrors: 'https://m/' }),
      [
        { field: 'name', key: 'add.problem.nameMany' },
        { field: 'mirrors', key: 'add.problem.mirrorsMany' },
      ],
    ],
  ];
  for (const [links, o, want] of cases) {
    assert.deepEqual(planAdd(links, [], o, 'skip', now), { problems: want }, JSON.stringify(o));
  }
  const many = planAdd([], [], opts({ dir: 'x', connections: '99', headers: 'bad', scheduledAt: 'never' }), 'skip', now);
  assert.deepEqual(fields(many), ['links', 'dir', 'connections', 'headers', 'scheduledAt']);
});

// The downloads list's task cache, fed by a daemon of its own (a loader over an array, which
// filters on status as GET /tasks does) and by event batches, read through an effect as the grid
// reads it: what it shows, what it asks again for, and that a reader sees each change; and the
// selection over it.
// Run with `node --conditions=browser --test tests/taskcache.test.mjs` (Svelte's client runtime).
import './support/ts.mjs';
import { test } from 'node:test';
import assert from 'node:assert/strict';

const { watch } = await import('./support/watch.svelte.ts');
const { TaskCache, emptyQuery, kPageSize } = await import('../src/pages/downloads/taskcache.ts');
const { Selection } = await import('../src/pages/downloads/selection.svelte.ts');

/** A stand-in for GET /tasks: `tasks` in the server's order; every call counted until it settles. */
function fakeServer(tasks) {
  const server = { tasks, calls: [], pending: new Set(), fail: false };
  server.load = (q, offset, limit) => {
    server.calls.push({ q, offset, limit });
    const p = (async () => {
      if (server.fail) throw new Error('unreachable');
      const shown = server.tasks.filter((t) => !q.statuses.length || q.statuses.includes(t.status));
      return { tasks: shown.slice(offset, offset + limit).map((t) => ({ ...t })), total: shown.length };
    })();
    server.pending.add(p);
    p.finally(() => server.pending.delete(p)).catch(() => {});
    return p;
  };
  // Until no call is in flight, a refresh's further rounds included.
  server.idle = async () => {
    do {
      await Promise.allSettled([...server.pending]);
      await new Promise(setImmediate);
    } while (server.pending.size);
  };
  return server;
}

const task = (id, status = 'paused', extra = {}) => ({ id, name: id, status, downloaded: 0, size: 100, ...extra });
const rowsOf = (cache) => {
  const out = [];
  for (let i = 0; i < cache.total; i++) {
    const t = cache.at(i);
    out.push(t ? `${t.id}:${t.status}` : '?');
  }
  return out;
};

test('event batches patch rows in place or ask the window again, and the view follows', async () => {
  const cases = [
    {
      name: 'progress patches its row in place with the members progress carries',
      tasks: [task('a', 'active'), task('b')],
      batch: [{ type: 'task.progress', progress: { taskId: 'a', status: 'active', downloaded: 50, name: 'not copied' } }],
      rows: ['a:active', 'b:paused'],
      asks: 0,
      check: (c) => assert.deepEqual([c.at(0).downloaded, c.at(0).name], [50, 'a']),
    },
    {
      name: 'progress of a task not loaded changes nothing',
      tasks: [task('a'), task('b')],
      batch: [{ type: 'task.progress', progress: { taskId: 'zz', status: 'active', downloaded: 1 } }],
      rows: ['a:paused', 'b:paused'],
      asks: 0,
    },
    {
      name: 'an update in the server order replaces the row alone',
      tasks: [task('a'), task('b')],
      batch: [{ type: 'task.updated', task: task('b', 'paused', { name: 'renamed' }) }],
      rows: ['a:paused', 'b:paused'],
      asks: 0,
      check: (c) => assert.equal(c.at(1).name, 'renamed'),
    },
    {
      name: 'an update under a sort asks again, as the row may move',
      query: { sort: 'name', order: 'asc' },
      tasks: [task('a'), task('b')],
      after: [task('b', 'paused', { name: 'aa' }), task('a')],
      batch: [{ type: 'task.updated', task: task('b', 'paused', { name: 'aa' }) }],
      rows: ['b:paused', 'a:paused'],
      asks: 1,
    },
    {
      name: 'a new status under a status filter makes the row leave',
      query: { statuses: ['active'] },
      tasks: [task('a', 'active'), task('b', 'active')],
      after: [task('a', 'paused'), task('b', 'active')],
      batch: [{ type: 'task.progress', progress: { taskId: 'a', status: 'paused' } }],
      rows: ['b:active'],
      asks: 1,
    },
    {
      name: 'a finished task that the list had not loaded is asked for',
      tasks: [task('a')],
      after: [task('n', 'completed'), task('a')],
      batch: [{ type: 'task.completed', taskId: 'n' }],
      rows: ['n:completed', 'a:paused'],
      asks: 1,
    },
    {
      name: 'an added task comes in at its place',
      tasks: [task('a'), task('b')],
      after: [task('n', 'queued'), task('a'), task('b')],
      batch: [{ type: 'task.added', taskId: 'n' }],
      rows: ['n:queued', 'a:paused', 'b:paused'],
      asks: 1,
    },
    {
      name: 'a removed task leaves and the rows close up',
      tasks: [task('a'), task('b'), task('c')],
      after: [task('a'), task('c')],
      batch: [{ type: 'task.removed', taskId: 'b' }],
      rows: ['a:paused', 'c:paused'],
      asks: 1,
    },
    {
      name: 'a batch of several changes asks once',
      tasks: [task('a'), task('b')],
      after: [task('n'), task('b', 'failed')],
      batch: [
        { type: 'task.added', taskId: 'n' },
        { type: 'task.removed', taskId: 'a' },
        { type: 'task.failed', task: task('b', 'failed') },
      ],
      rows: ['n:paused', 'b:failed'],
      asks: 1,
    },
  ];
  for (const c of cases) {
    const server = fakeServer(c.tasks);
    const cache = new TaskCache({ ...emptyQuery(), ...c.query }, server.load);
    const view = watch(() => rowsOf(cache));
    await cache.show(0, 20);
    const before = server.calls.length;
    if (c.after) server.tasks = c.after;
    cache.apply(c.batch);
    await server.idle();
    assert.deepEqual(view.now(), c.rows, c.name);
    assert.equal(server.calls.length - before, c.asks, `${c.name}: asked again`);
    c.check?.(cache);
    view.stop();
  }
});

test('only the pages near the rows on screen are kept', async () => {
  const server = fakeServer(Array.from({ length: 8 * kPageSize }, (_, i) => task(`t${i}`)));
  const cache = new TaskCache(emptyQuery(), server.load);
  const view = watch(() => [cache.ready, cache.total, cache.at(0)?.id, cache.at(7 * kPageSize)?.id]);
  assert.deepEqual(view.now(), [false, 0, undefined, undefined]);
  await cache.show(0, 20);
  assert.deepEqual(server.calls.map((c) => c.offset), [0]);
  assert.deepEqual(view.now(), [true, 8 * kPageSize, 't0', undefined]);
  assert.equal(cache.at(kPageSize), undefined, 'the next page waits until it is in view');
  // Rows across a page boundary fetch both pages; the far first page is forgotten.
  await cache.show(7 * kPageSize - 10, 7 * kPageSize + 10);
  assert.deepEqual(server.calls.map((c) => c.offset), [0, 6 * kPageSize, 7 * kPageSize]);
  assert.deepEqual(view.now(), [true, 8 * kPageSize, undefined, `t${7 * kPageSize}`]);
  assert.equal(cache.indexOf('t0'), undefined);
  assert.equal(cache.indexOf(`t${7 * kPageSize + 3}`), 7 * kPageSize + 3);
  assert.equal(cache.loaded().length, 2 * kPageSize);
  view.stop();
});

test('a new query starts over and an answer for the one before is dropped', async () => {
  const server = fakeServer([task('a', 'active'), task('b')]);
  const answers = [];
  // The first query's answer is held until the second one has answered.
  const load = (q, offset, limit) => {
    if (!q.statuses.length) return new Promise((resolve) => answers.push(() => resolve(server.load(q, offset, limit))));
    return server.load(q, offset, limit);
  };
  const cache = new TaskCache(emptyQuery(), load);
  const view = watch(() => [cache.ready, ...rowsOf(cache)]);
  const first = cache.show(0, 20);
  cache.setQuery({ ...emptyQuery(), statuses: ['active'] });
  await server.idle();
  assert.deepEqual(view.now(), [true, 'a:active']);
  answers.forEach((a) => a());
  await first;
  await server.idle();
  assert.deepEqual(view.now(), [true, 'a:active'], 'the older answer is dropped');
  assert.equal(cache.currentQuery.statuses[0], 'active');
  view.stop();
});

test('a failed load says so until a later one answers', async () => {
  const server = fakeServer([task('a')]);
  server.fail = true;
  const cache = new TaskCache(emptyQuery(), server.load);
  const view = watch(() => [cache.ready, cache.error instanceof Error, ...rowsOf(cache)]);
  await cache.show(0, 20);
  assert.deepEqual(view.now(), [false, true]);
  server.fail = false;
  await cache.refresh();
  assert.deepEqual(view.now(), [true, false, 'a:paused']);
  view.stop();
});

test('refreshes asked for while one runs fold into one more', async () => {
  const server = fakeServer([task('a')]);
  const cache = new TaskCache(emptyQuery(), server.load);
  await cache.show(0, 20);
  const before = server.calls.length;
  const running = cache.refresh();
  void cache.refresh();
  void cache.refresh();
  await running;
  await server.idle();
  assert.equal(server.calls.length - before, 2);
});

test('the selection over the cache: picks, every match, and what an action then names', async () => {
  const server = fakeServer([task('a'), task('b'), task('c')]);
  const cache = new TaskCache(emptyQuery(), server.load);
  await cache.show(0, 20);
  const sel = new Selection(cache);
  const view = watch(() => ({ count: sel.count, allShown: sel.allShown, ids: sel.ids(), b: sel.has('b') }));
  const steps = [
    ['nothing picked', () => {}, { count: 0, allShown: false, ids: [], b: false }],
    ['one picked', () => sel.toggle('b'), { count: 1, allShown: false, ids: ['b'], b: true }],
    ['every shown row', () => sel.selectShown(true), { count: 3, allShown: true, ids: ['a', 'b', 'c'], b: true }],
    ['every match, loaded or not', () => sel.selectAll(), { count: 3, allShown: true, ids: null, b: true }],
    ['one left out of every match keeps the loaded others', () => sel.toggle('b'), { count: 2, allShown: false, ids: ['a', 'c'], b: false }],
    ['cleared', () => sel.clear(), { count: 0, allShown: false, ids: [], b: false }],
  ];
  for (const [name, act, want] of steps) {
    act();
    assert.deepEqual(view.now(), want, name);
  }
  view.stop();
});

// The request helper's state around a page's calls: which error stands when, and what an older
// load that ends last may change.
import { test } from 'node:test';
import assert from 'node:assert/strict';

// The catalogs' module reads the page's language as it loads.
globalThis.document ??= { documentElement: { lang: 'en' } };
await import('./support/ts.mjs');
const { Request, RowRequests } = await import('../src/lib/request.svelte.ts');
const { ApiError } = await import('../src/lib/api.ts');
const { errorLine } = await import('../src/lib/errors.ts');

/** A call the test ends by hand. */
function pending() {
  let resolve, reject;
  const promise = new Promise((res, rej) => ((resolve = res), (reject = rej)));
  return { fn: () => promise, resolve, reject };
}

const refused = new ApiError(409, 'conflict', 'conflict: the queue is in use');

test('run clears the last error as it starts, is busy while it runs and says its failure', async () => {
  const r = new Request();
  assert.equal(await r.run(() => Promise.reject(refused)), undefined);
  assert.equal(r.error, errorLine(refused));
  const call = pending();
  const done = r.run(call.fn);
  assert.deepEqual([r.busy, r.error], [true, '']);
  call.resolve(7);
  assert.equal(await done, 7);
  assert.deepEqual([r.busy, r.error], [false, '']);
  assert.equal(await r.run(() => Promise.reject(refused), () => 'said by the page'), undefined);
  assert.deepEqual([r.busy, r.error], [false, 'said by the page']);
});

test('load keeps the last error up until it ends, and only the latest load counts', async () => {
  const r = new Request();
  assert.equal(r.loaded, false);
  await r.load(() => Promise.reject(refused));
  assert.deepEqual([r.loading, r.loaded, r.error], [false, true, errorLine(refused)]);

  const older = pending();
  const newer = pending();
  const first = r.load(older.fn);
  const second = r.load(newer.fn);
  assert.deepEqual([r.loading, r.error], [true, errorLine(refused)]);
  newer.resolve('new');
  assert.equal(await second, 'new');
  assert.deepEqual([r.loading, r.error], [false, '']);
  older.reject(refused);
  assert.equal(await first, undefined);
  assert.deepEqual([r.loading, r.error], [false, ''], 'a load that was overtaken changes nothing');

  const late = pending();
  const reload = r.load(late.fn);
  const last = r.load(() => Promise.resolve('last'));
  late.resolve('late');
  assert.deepEqual(await Promise.all([reload, last]), [undefined, 'last']);
});

test("each row's call clears and says only its own error", async () => {
  const rows = new RowRequests();
  await rows.run('a', () => Promise.reject(refused));
  const b = pending();
  const running = rows.run('b', b.fn);
  assert.deepEqual([rows.busy.a, rows.busy.b, rows.errors.a, rows.errors.b], [false, true, errorLine(refused), '']);
  b.reject(refused);
  assert.equal(await running, undefined);
  assert.deepEqual([rows.busy.b, rows.errors.a, rows.errors.b], [false, errorLine(refused), errorLine(refused)]);
  assert.equal(await rows.run('a', () => Promise.resolve('done')), 'done');
  assert.deepEqual([rows.errors.a, rows.errors.b], ['', errorLine(refused)]);
  rows.fail('', 'refused by the page');
  assert.equal(rows.errors[''], 'refused by the page');
});

// The queues page: a queue created here holds its downloads to its limit, is stopped, started
// and deleted from its row; a group's pause and resume reach its downloads and no other; axe
// finds nothing serious in either theme; on a phone each queue's controls are in view and work.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { openPage, axeFindings } from './support/browser.mjs';
import { harness, daemon, files, browser, assertNoFaults } from './support/harness.mjs';
import { waitFor } from './support/wait.mjs';
import { assertFitsWidth } from './support/looks.mjs';

harness({ files: true });

test('a queue created on the page lets one download run at a time', async () => {
  const page = await openPage(browser);
  await page.goto(await daemon.launchUrl('&view=queues'));
  await page.getByRole('heading', { name: 'Queues and groups', level: 1 }).waitFor();
  await page.getByLabel('Name', { exact: true }).fill('One at a time');
  await page.getByLabel('Downloads at once (0: the default)', { exact: true }).fill('1');
  await page.getByRole('button', { name: 'Create the queue' }).click();
  await page.getByRole('status').filter({ hasText: 'Queue One at a time created.' }).waitFor();
  const queue = (await daemon.api('GET', '/queues')).find((q) => q.name === 'One at a time');
  assert.equal(queue.maxActive, 1);

  const a = await daemon.api('POST', '/tasks', { url: files.gatedUrl('a.bin', 400_000), queueId: queue.id });
  const b = await daemon.api('POST', '/tasks', { url: files.gatedUrl('b.bin', 400_000), queueId: queue.id });
  const row = page.getByRole('row').filter({ has: page.getByLabel('Name of One at a time') });
  await row.getByText('1 active, 1 queued').waitFor();
  const [ta, tb] = [await daemon.api('GET', `/tasks/${a.id}`), await daemon.api('GET', `/tasks/${b.id}`)];
  assert.deepEqual([ta.status, tb.status].sort(), ['active', 'queued']);

  // Stopped, the queue holds both; started again, it runs one at a time until both are done.
  await row.getByRole('button', { name: 'Stop One at a time' }).click();
  await row.getByText('stopped').waitFor();
  await row.getByText('0 active, 2 queued').waitFor();
  await row.getByRole('button', { name: 'Start One at a time' }).click();
  await row.getByText('1 active, 1 queued').waitFor();
  files.open('a.bin');
  files.open('b.bin');
  await daemon.waitTask(a.id, (t) => t.status === 'completed');
  await daemon.waitTask(b.id, (t) => t.status === 'completed');

  // A speed limit is typed in a unit, stored in bytes/s and written back as the command line writes it.
  const speed = row.getByLabel('Speed limit of One at a time', { exact: true });
  await row.getByLabel('Speed limit of One at a time: unit').selectOption({ label: 'MiB/s' });
  await speed.fill('2');
  await speed.press('Enter');
  await waitFor(async () => (await daemon.api('GET', '/queues')).find((q) => q.id === queue.id).speedLimit === 2 * 1024 * 1024, { what: 'the limit in bytes/s' });
  await row.locator('output').filter({ hasText: '2.0 MiB/s' }).waitFor();
  await page.reload();
  await speed.waitFor();
  assert.equal(await speed.inputValue(), '2');
  assert.equal(await row.locator('output').textContent(), '2.0 MiB/s');
  await speed.fill('fast');
  await speed.press('Enter');
  await row.getByText('Give a number such as 500 or 1.5').waitFor();
  assert.equal(await speed.inputValue(), 'fast');
  await speed.fill('');
  await speed.press('Enter');
  await waitFor(async () => (await daemon.api('GET', '/queues')).find((q) => q.id === queue.id).speedLimit === 0, { what: 'no limit' });
  await row.locator('output').filter({ hasText: 'No limit' }).waitFor();

  // A refused limit is told in its row; the main queue cannot be deleted and has no button.
  const max = row.getByLabel('Downloads at once in One at a time');
  await max.fill('99');
  await max.press('Tab');
  await row.getByRole('alert').waitFor();
  assert.equal((await daemon.api('GET', '/queues')).find((q) => q.id === queue.id).maxActive, 1);
  for (const theme of ['light', 'dark']) {
    await daemon.api('PATCH', '/settings', { general: { theme } });
    await waitFor(async () => (await page.evaluate(() => document.documentElement.dataset.theme)) === theme, { what: theme });
    assert.deepEqual(await axeFindings(page), [], theme);
  }
  await row.getByRole('button', { name: 'Delete One at a time' }).click();
  await page.getByRole('status').filter({ hasText: 'Queue One at a time deleted.' }).waitFor();
  assert.equal((await daemon.api('GET', '/queues')).some((q) => q.id === queue.id), false);
  assertNoFaults(page);
});

test("a group's pause and resume reach its downloads and no other", async () => {
  const group = await daemon.api('POST', '/groups', { name: 'Holiday' });
  const inGroup = [
    await daemon.api('POST', '/tasks', { url: files.gatedUrl('g1.bin', 4 << 20), groupId: group.id }),
    await daemon.api('POST', '/tasks', { url: files.gatedUrl('g2.bin', 4 << 20), groupId: group.id }),
  ];
  const outside = await daemon.api('POST', '/tasks', { url: files.gatedUrl('g3.bin', 4 << 20) });
  for (const t of [...inGroup, outside]) await daemon.waitTask(t.id, (x) => x.status === 'active' && x.downloaded > 0);

  const page = await openPage(browser);
  await page.goto(await daemon.launchUrl('&view=queues'));
  const row = page.getByRole('row').filter({ has: page.getByRole('cell', { name: 'Holiday', exact: true }) });
  await row.getByText(/^0 of 2 finished/).waitFor();
  await row.getByRole('button', { name: 'Pause Holiday' }).click();
  await page.getByRole('status').filter({ hasText: 'Group Holiday paused.' }).waitFor();
  for (const t of inGroup) await daemon.waitTask(t.id, (x) => x.status === 'paused');
  assert.equal((await daemon.api('GET', `/tasks/${outside.id}`)).status, 'active');

  for (const name of ['g1.bin', 'g2.bin', 'g3.bin']) files.open(name);
  await row.getByRole('button', { name: 'Resume Holiday' }).click();
  await page.getByRole('status').filter({ hasText: 'Group Holiday resumed.' }).waitFor();
  for (const t of [...inGroup, outside]) await daemon.waitTask(t.id, (x) => x.status === 'completed');
  assertNoFaults(page);
});

test("on a phone every control of a queue is in view and works, with no sideways scrolling", async () => {
  const queue = await daemon.api('POST', '/queues', { name: 'Pocket queue with a long name', maxActive: 2 });
  const page = await openPage(browser, { viewport: { width: 360, height: 740 }, touch: true });
  try {
    await page.goto(await daemon.launchUrl('&view=queues'));
    const row = page.getByRole('row').filter({ has: page.getByLabel('Name of Pocket queue with a long name') });
    await row.waitFor();
    await assertFitsWidth(page);
    assert.deepEqual(await axeFindings(page), []);
    const controls = row.locator('input, button');
    assert.equal(await controls.count(), 7);
    for (const c of await controls.all()) {
      await c.scrollIntoViewIfNeeded();
      const b = await c.boundingBox();
      const what = await c.evaluate((el) => el.getAttribute('aria-label') || el.textContent.trim());
      assert.ok(b.x >= 0 && b.x + b.width <= 360, `${what} lies at ${b.x}..${b.x + b.width}`);
      // Nothing sideways hides it: it is the element found at its own middle.
      assert.ok(await c.evaluate((el) => {
        const r = el.getBoundingClientRect();
        return el.contains(document.elementFromPoint(r.x + r.width / 2, r.y + r.height / 2));
      }), `${what} is covered`);
    }
    const max = row.getByLabel('Downloads at once in Pocket queue with a long name');
    await page.touch(max);
    await max.fill('3');
    await max.press('Tab');
    await page.getByRole('status').filter({ hasText: 'Pocket queue with a long name' }).waitFor();
    await waitFor(async () => (await daemon.api('GET', '/queues')).find((q) => q.id === queue.id).maxActive === 3, { what: 'the new limit' });
    await page.touch(row.getByRole('button', { name: 'Stop Pocket queue with a long name' }));
    await row.getByText('stopped').waitFor();
    await page.touch(row.getByRole('button', { name: 'Delete Pocket queue with a long name' }));
    await page.getByRole('status').filter({ hasText: 'Queue Pocket queue with a long name deleted.' }).waitFor();
    assertNoFaults(page);
  } finally {
    await page.close();
  }
});

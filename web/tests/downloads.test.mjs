// The downloads list against real downloads: rows follow the events live, the row actions
// pause, resume, remove and refresh a link, notices and removal follow the general settings, and
// "select all matching" sends the filter, not the ids.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync } from 'node:fs';
import { startDaemon } from './support/daemon.mjs';
import { startFileServer } from './support/files.mjs';
import { launchBrowser, openPage, faults, checkAnswers } from './support/browser.mjs';

let daemon;
let files;
let browser;
let page;

const row = (name) => page.getByRole('row').filter({ hasText: name });

before(async () => {
  files = await startFileServer();
  daemon = await startDaemon({ files });
  browser = await launchBrowser();
  page = await openPage(browser);
  await page.goto(await daemon.launchUrl());
  await page.getByRole('grid').waitFor();
});
after(async () => {
  await browser?.close();
  await files?.close();
  await daemon?.stop();
});

test('a download added through the API appears and finishes live, without polling', async () => {
  const listCalls = () => page.rec.answers.filter((a) => a.path.startsWith('/api/v1/tasks?')).length;
  const task = await daemon.api('POST', '/tasks', { url: files.fileUrl('live.bin', 3 << 20) });
  await row('live.bin').waitFor();
  await row('live.bin').getByText('Finished').waitFor();
  await page.getByText('Finished: live.bin').first().waitFor();
  assert.equal((await daemon.api('GET', `/tasks/${task.id}`)).status, 'completed');
  // The live region announced it.
  assert.match(await page.locator('#announcer').textContent(), /Finished: live\.bin/);
  // Further progress events patch rows without asking for pages: the list is not polled.
  const before = listCalls();
  await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
  assert.equal(listCalls(), before);
});

test('pause, resume and remove from the row', async () => {
  const task = await daemon.api('POST', '/tasks', { url: files.gatedUrl('held.bin', 4 << 20) });
  await daemon.waitTask(task.id, (t) => t.status === 'active' && t.downloaded > 0);
  await row('held.bin').getByText('Downloading').waitFor();

  await row('held.bin').getByRole('button', { name: 'Pause held.bin' }).click();
  await daemon.waitTask(task.id, (t) => t.status === 'paused');
  await row('held.bin').getByText('Paused').waitFor();

  files.open('held.bin');
  await row('held.bin').getByRole('button', { name: 'Resume held.bin' }).click();
  await row('held.bin').getByText('Finished').waitFor();
  const { path } = await daemon.api('GET', `/tasks/${task.id}`);
  assert.ok(existsSync(path), path);

  await row('held.bin').getByRole('button', { name: 'More actions for held.bin' }).click();
  await page.getByRole('menuitem', { name: 'Remove' }).click();
  const dialog = page.getByRole('dialog', { name: 'Remove a download' });
  await dialog.getByLabel('Also delete the downloaded files').check();
  await dialog.getByRole('button', { name: 'Remove' }).click();
  await row('held.bin').waitFor({ state: 'detached' });
  await assert.rejects(daemon.api('GET', `/tasks/${task.id}`), (e) => e.status === 404);
  assert.ok(!existsSync(path), 'the file went with the task');
  assert.deepEqual(faults(page), { csp: [], cspConsole: [], errors: [] });
});

test('the list follows general.notifications and general.confirmDelete, and a row refreshes its link', async () => {
  // Tones are counted where the page makes them; there is no sound card to listen to.
  await page.addInitScript(() => {
    window.__tones = 0;
    const make = AudioContext.prototype.createOscillator;
    AudioContext.prototype.createOscillator = function () {
      window.__tones++;
      return make.call(this);
    };
  });
  await daemon.api('PATCH', '/settings', {
    general: { confirmDelete: false, notifications: { onAdd: true, onComplete: false, onError: false, sound: true } },
  });
  try {
    // A fresh visit reads the settings as they now are.
    await page.goto('about:blank');
    await page.goto(await daemon.launchUrl());
    await page.getByRole('grid').waitFor();
    const task = await daemon.api('POST', '/tasks', { url: files.fileUrl('quiet.bin', 1000) });
    await page.getByText('Added: quiet.bin').first().waitFor();
    await row('quiet.bin').getByText('Finished').waitFor();
    const lost = await daemon.api('POST', '/tasks', { url: `${files.url}/missing/quiet-lost.bin`, options: { maxRetries: 0 } });
    await daemon.waitTask(lost.id, (t) => t.status === 'failed');
    await row('quiet-lost.bin').getByText('Failed').waitFor();
    await page.getByText('Added: quiet-lost.bin').first().waitFor();
    assert.equal(await page.getByText('Finished: quiet.bin').count(), 0, 'no notice of the completion');
    assert.equal(await page.getByText('Failed: quiet-lost.bin').count(), 0, 'no notice of the failure');
    assert.equal(await page.evaluate(() => window.__tones), 2, 'a tone with each of the two notices');

    // The failed row offers a new link; cancelled, nothing changes.
    await row('quiet-lost.bin').getByRole('button', { name: 'More actions for quiet-lost.bin' }).click();
    await page.getByRole('menuitem', { name: 'Refresh link' }).click();
    const refresh = page.getByRole('dialog', { name: 'Refresh the link' });
    await refresh.getByText(`${files.url}/missing/quiet-lost.bin`).waitFor();
    await refresh.getByRole('button', { name: 'Cancel' }).click();
    await refresh.waitFor({ state: 'detached' });

    // Removing without a question keeps the files.
    const { path } = await daemon.api('GET', `/tasks/${task.id}`);
    await row('quiet.bin').getByRole('button', { name: 'More actions for quiet.bin' }).click();
    await page.getByRole('menuitem', { name: 'Remove' }).click();
    await row('quiet.bin').waitFor({ state: 'detached' });
    assert.equal(await page.getByRole('dialog').count(), 0);
    await assert.rejects(daemon.api('GET', `/tasks/${task.id}`), (e) => e.status === 404);
    assert.ok(existsSync(path), 'the file stays');
    await daemon.api('DELETE', `/tasks/${lost.id}`);
  } finally {
    await daemon.api('PATCH', '/settings', {
      general: { confirmDelete: true, notifications: { onAdd: false, onComplete: true, onError: true, sound: false } },
    });
  }
  assert.deepEqual(faults(page), { csp: [], cspConsole: [], errors: [] });
});

test('pause all and resume all reach every download, also those the search hides', async () => {
  const shown = await daemon.api('POST', '/tasks', { url: files.gatedUrl('every-shown.bin', 4 << 20) });
  const hidden = await daemon.api('POST', '/tasks', { url: files.gatedUrl('every-hidden.bin', 4 << 20) });
  for (const t of [shown, hidden]) await daemon.waitTask(t.id, (x) => x.status === 'active' && x.downloaded > 0);
  await page.getByRole('searchbox').fill('every-shown');
  await row('every-hidden.bin').waitFor({ state: 'detached' });

  await page.getByRole('button', { name: 'Pause all downloads' }).click();
  await page.getByRole('status').filter({ hasText: 'Every download is paused.' }).waitFor();
  for (const t of [shown, hidden]) await daemon.waitTask(t.id, (x) => x.status === 'paused');
  await row('every-shown.bin').getByText('Paused').waitFor();

  files.open('every-shown.bin');
  files.open('every-hidden.bin');
  await page.getByRole('button', { name: 'Resume all downloads' }).click();
  await page.getByRole('status').filter({ hasText: 'The paused downloads resume.' }).waitFor();
  for (const t of [shown, hidden]) await daemon.waitTask(t.id, (x) => x.status === 'completed');
  await page.getByRole('searchbox').fill('');
  assert.deepEqual(faults(page), { csp: [], cspConsole: [], errors: [] });
});

test('a call that reaches nothing drops the session and shows the sign-in, as a daemon that stopped', async () => {
  const other = await startDaemon({ files });
  const lost = await openPage(browser);
  try {
    await lost.goto(await other.launchUrl());
    await lost.getByRole('grid').waitFor();
    // The calls meet nothing at the port while the stream still runs: whoever binds it next is
    // not sent the session.
    await lost.route(/\/api\/v1\//, (r) => r.abort('connectionrefused'));
    await lost.getByRole('button', { name: 'Pause all downloads' }).click();
    await lost.getByText('Dovrik stopped or restarted').waitFor();
    assert.equal(await lost.evaluate(() => sessionStorage.getItem('dovrik.token')), null);
  } finally {
    await lost.close();
    await other.stop();
  }
});

test('"select all matching" acts on the filter, not on a list of ids', async () => {
  const names = [];
  for (let i = 0; i < 5; i++) {
    names.push(`batch-${i}.iso`);
    await daemon.api('POST', '/tasks', { url: files.fileUrl(`batch-${i}.iso`, 1000), start: false, name: `batch-${i}.iso` });
  }
  await daemon.api('POST', '/tasks', { url: files.fileUrl('other.iso', 1000), start: false, name: 'other.iso' });
  await page.getByRole('searchbox', { name: 'Search names and links' }).fill('batch-');
  await row('batch-4.iso').waitFor();
  await row('other.iso').waitFor({ state: 'detached' });
  await page.getByRole('checkbox', { name: 'Select the downloads shown' }).check();
  await page.getByRole('button', { name: 'Select all 5 matching downloads' }).click();
  await page.getByText('All 5 matching downloads are selected').waitFor();

  const sent = page.waitForRequest((r) => r.url().endsWith('/api/v1/tasks/actions'));
  await page.getByRole('combobox', { name: 'Set priority…' }).selectOption('3');
  const body = JSON.parse((await sent).postData());
  assert.equal(body.action, 'setPriority');
  assert.equal(body.ids, undefined);
  assert.equal(body.filter.query, 'batch-');
  assert.equal(body.filter.archived, false);
  await page.getByText('Done for 5 downloads (0 failed).').waitFor();
  const all = (await daemon.api('GET', '/tasks?limit=1000')).tasks;
  for (const t of all) assert.equal(t.priority, t.name.startsWith('batch-') ? 3 : 1, t.name);
});

test('the list works from the keyboard: a roving focus in the grid, shortcuts and their dialog', async () => {
  await page.getByRole('searchbox', { name: 'Search names and links' }).fill('');
  await page.getByRole('button', { name: 'Clear the selection' }).click();
  await row('other.iso').waitFor();
  const first = page.locator('[role=gridcell][tabindex="0"]');
  await first.focus();
  const focused = () => page.evaluate(() => document.activeElement?.closest('[role=row]')?.getAttribute('aria-rowindex'));
  assert.equal(await focused(), '2');
  await page.keyboard.press('ArrowDown');
  await page.keyboard.press('ArrowDown');
  assert.equal(await focused(), '4');
  assert.equal(await page.locator('[role=gridcell][tabindex="0"]').count(), 1, 'one cell in the tab order');
  await page.keyboard.press(' ');
  await page.getByText('1 selected').waitFor();
  assert.equal(await page.locator('[role=row][aria-rowindex="4"]').getAttribute('aria-selected'), 'true');
  await page.keyboard.press('End');
  await page.keyboard.press('Control+End');
  assert.equal(await focused(), String((await daemon.api('GET', '/tasks')).total + 1));

  await page.keyboard.press('?');
  const dialog = page.getByRole('dialog', { name: 'Keyboard shortcuts' });
  await dialog.getByText('Pause the selection').waitFor();
  await page.keyboard.press('Escape');
  await dialog.waitFor({ state: 'detached' });
  assert.notEqual(await focused(), undefined, 'the focus came back to the grid');
  await page.keyboard.press('/');
  assert.equal(await page.evaluate(() => document.activeElement?.id), 'dl-search');
});

test('sorting asks the server, and the chosen columns are kept in the settings as a merge patch', async () => {
  const sorted = page.waitForRequest((r) => /\/api\/v1\/tasks\?.*sort=name&order=asc/.test(r.url()));
  await page.getByRole('button', { name: 'Name', exact: true }).click();
  await sorted;
  await page.getByRole('columnheader', { name: 'Name' }).and(page.locator('[aria-sort=ascending]')).waitFor();
  const firstName = () => page.locator('.body [role=row][aria-rowindex="2"] .name').textContent();
  await page.waitForFunction(() => document.querySelector('.body [role=row][aria-rowindex="2"] .name')?.textContent === 'batch-0.iso');
  await page.getByRole('button', { name: 'Name', exact: true }).click();
  await page.getByRole('columnheader', { name: 'Name' }).and(page.locator('[aria-sort=descending]')).waitFor();
  await page.waitForFunction(() => document.querySelector('.body [role=row][aria-rowindex="2"] .name')?.textContent === 'other.iso');
  assert.equal(await firstName(), 'other.iso');

  await page.getByRole('button', { name: 'Choose the columns' }).click();
  const dialog = page.getByRole('dialog', { name: 'Columns' });
  await dialog.getByLabel('Size', { exact: true }).uncheck();
  await dialog.getByLabel('Queue', { exact: true }).check();
  await dialog.getByRole('button', { name: 'Move Status up' }).click();
  await dialog.getByLabel('Width of Status in pixels').fill('200');
  // The stored layout is read once the daemon answered the change, not when it was sent.
  const patch = page.waitForResponse((r) => r.url().endsWith('/api/v1/settings') && r.request().method() === 'PATCH');
  await dialog.getByRole('button', { name: 'Save' }).click();
  const req = (await patch).request();
  assert.equal(req.headers()['content-type'], 'application/merge-patch+json');
  assert.deepEqual(Object.keys(JSON.parse(req.postData())), ['ui']);
  await page.getByRole('columnheader', { name: 'Queue' }).waitFor();
  assert.equal(await page.getByRole('columnheader', { name: 'Size' }).count(), 0);
  const stored = (await daemon.api('GET', '/settings')).ui.downloadsTable;
  const ids = stored.columns.map((c) => c.id);
  assert.ok(!ids.includes('size') && ids.includes('queue'), ids.join());
  assert.ok(ids.indexOf('status') < ids.indexOf('progress'), ids.join());
  assert.equal(stored.columns.find((c) => c.id === 'status').width, 200);
  assert.deepEqual([stored.sort, stored.order], ['name', 'desc']);
  // Another tab opens with the same layout and order.
  const other = await openPage(browser);
  await other.goto(await daemon.launchUrl());
  await other.getByRole('columnheader', { name: 'Queue' }).waitFor();
  await other.getByRole('columnheader', { name: 'Name' }).and(other.locator('[aria-sort=descending]')).waitFor();
  await other.close();
});

test('a long list draws only the rows in view and fills any place it is scrolled to', async () => {
  const items = [];
  for (let i = 0; i < 3000; i++) items.push({ url: files.fileUrl(`many-${i}.dat`, 100), name: `many-${i}.dat` });
  await daemon.api('POST', '/tasks/batch', { items, start: false });
  const total = (await daemon.api('GET', '/tasks?limit=1')).total;
  await page.getByRole('grid').and(page.locator(`[aria-rowcount="${total + 1}"]`)).waitFor();
  const drawn = () => page.locator('.body [role=row]').count();
  assert.ok((await drawn()) < 60, `${await drawn()} rows drawn`);
  for (const at of [0.5, 1]) {
    await page.locator('.scroller').evaluate((el, f) => (el.scrollTop = el.scrollHeight * f), at);
    const lastIndex = at === 1 ? total + 1 : null;
    if (lastIndex) await page.locator(`[role=row][aria-rowindex="${lastIndex}"][data-task-id]`).waitFor();
    await page.locator('.body .placeholder').first().waitFor({ state: 'detached' });
    assert.ok((await drawn()) < 60, `${await drawn()} rows drawn`);
  }
  assert.ok(await page.evaluate(() => document.getElementsByTagName('*').length) < 3000);
});

test('after the stream drops, the events missed meanwhile are made good by fetching the rows again', async () => {
  const other = await openPage(browser);
  let stream = null;
  let held = null;
  await other.routeWebSocket(/\/api\/v1\/events$/, async (ws) => {
    if (held) await held.promise;
    stream = { ws, server: ws.connectToServer() };
  });
  await other.goto(await daemon.launchUrl());
  await other.getByRole('grid').waitFor();
  await other.getByRole('searchbox', { name: 'Search names and links' }).fill('missed-');
  await other.getByText('No download matches these filters.').waitFor();
  // The daemon drops the stream (it fell behind) and the page's next attempt is held until the
  // task is in. (Any other end on this computer means the daemon is gone: the sign-in shows.)
  let release;
  held = { promise: new Promise((r) => (release = r)) };
  stream.ws.close({ code: 1013, reason: 'event stream overflow: reload the state' });
  stream.server.close();
  await daemon.api('POST', '/tasks', { url: files.fileUrl('missed-1.bin', 10), start: false, name: 'missed-1.bin' });
  release();
  await other.getByRole('row').filter({ hasText: 'missed-1.bin' }).waitFor();
  await other.close();
});

test('every API answer the page received matches the OpenAPI document', async () => {
  const r = await checkAnswers([page]);
  assert.ok(r.ok, r.failures.join('\n') + r.stderr);
});

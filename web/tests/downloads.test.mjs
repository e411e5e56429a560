// The downloads list against real downloads: rows follow the events live, the row actions
// pause, resume and remove, and "select all matching" sends the filter, not the ids.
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

test('every API answer the page received matches the OpenAPI document', async () => {
  const r = await checkAnswers([page]);
  assert.ok(r.ok, r.failures.join('\n') + r.stderr);
});

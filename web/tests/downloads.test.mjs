// The downloads list against real downloads: rows follow the events live, the row actions
// pause, resume, remove and refresh a link, notices and removal follow the general settings, and
// "select all matching" sends the filter, not the ids.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync } from 'node:fs';
import { startDaemon } from './support/daemon.mjs';
import { openPage, faults, checkAnswers } from './support/browser.mjs';
import { harness, daemon, files, browser, assertNoFaults } from './support/harness.mjs';
import { assertFitsWidth } from './support/looks.mjs';
import { waitFor } from './support/wait.mjs';

let page;

const row = (name) => page.getByRole('row').filter({ hasText: name });

harness({
  files: true,
  async ready() {
    page = await openPage(browser);
    await page.goto(await daemon.launchUrl());
    await page.getByRole('grid').waitFor();
  },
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

  // A download whose server has not answered yet says so rather than "Downloading".
  const hung = await daemon.api('POST', '/tasks', { url: `${files.url}/hang/no-answer.bin` });
  await row('no-answer.bin').getByText('Connecting', { exact: true }).waitFor();
  await daemon.api('DELETE', `/tasks/${hung.id}`);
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
  assertNoFaults(page);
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
  assertNoFaults(page);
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
  assertNoFaults(page);
});

test('a call that reaches nothing, or a daemon that stops, drops the session and shows the sign-in, which says when the daemon is back', async () => {
  const other = await startDaemon({ files });
  const lost = await openPage(browser);
  const gone = await openPage(browser);
  try {
    await lost.goto(await other.launchUrl());
    await lost.getByRole('grid').waitFor();
    // The calls meet nothing at the port while the stream still runs: whoever binds it next is
    // not sent the session.
    await lost.route(/\/api\/v1\//, (r) => r.abort('connectionrefused'));
    await lost.getByRole('button', { name: 'Pause all downloads' }).click();
    await lost.getByText('Dovrik stopped or restarted').waitFor();
    assert.equal(await lost.evaluate(() => localStorage.getItem('dovrik.token')), null);

    // The daemon itself stops: the list and the speeds give way at once to the sign-in, which
    // says it is not running, then, once a new run answers, what signing in asks for.
    await gone.goto(await other.launchUrl());
    await gone.getByRole('grid').waitFor();
    await gone.locator('.status-bar').getByText('↓').waitFor();
    await other.shutdown();
    await gone.getByText('Dovrik stopped or restarted').waitFor({ timeout: 10_000 });
    await gone.getByText('Dovrik is not running now.', { exact: false }).waitFor({ timeout: 10_000 });
    assert.equal(await gone.getByRole('grid').count(), 0);
    assert.equal(await gone.locator('.status-bar').count(), 0, 'no speeds shown as live');
    assert.equal(await gone.getByRole('button', { name: 'Pause all downloads' }).count(), 0);
    await other.restart();
    await gone.getByText('Dovrik is running again, at a new address', { exact: false }).waitFor({ timeout: 10_000 });
    await gone.getByText('Open Dovrik with “dovrik open”', { exact: false }).waitFor();
    assert.equal(await gone.getByText('Dovrik is not running now.', { exact: false }).count(), 0);
  } finally {
    await lost.close();
    await gone.close();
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

  // The action is held on its way to the daemon: meanwhile the bar shows it working, and its
  // controls wait.
  let release;
  const held = new Promise((r) => (release = r));
  await page.route('**/api/v1/tasks/actions', async (route) => {
    await held;
    await route.continue();
  });
  const sent = page.waitForRequest((r) => r.url().endsWith('/api/v1/tasks/actions'));
  const bar = page.getByRole('toolbar', { name: 'Actions on the selection' });
  await bar.getByRole('combobox', { name: 'Set priority…' }).selectOption('3');
  const body = JSON.parse((await sent).postData());
  assert.equal(body.action, 'setPriority');
  assert.equal(body.ids, undefined);
  assert.equal(body.filter.query, 'batch-');
  assert.equal(body.filter.archived, false);
  await bar.and(page.locator('[aria-busy=true]')).getByText('Working on 5 downloads…').waitFor();
  const controls = bar.locator('button, select');
  assert.ok((await controls.count()) >= 8);
  for (const c of await controls.all()) assert.ok(await c.isDisabled(), await c.evaluate((el) => el.outerHTML));
  release();
  await page.getByRole('status').filter({ hasText: 'Set the priority of 5 downloads to Highest.' }).waitFor();
  await page.unroute('**/api/v1/tasks/actions');
  await bar.and(page.locator('[aria-busy=false]')).getByText('All 5 matching downloads are selected').waitFor();
  for (const c of await controls.all()) assert.ok(await c.isEnabled());
  const all = (await daemon.api('GET', '/tasks?limit=1000')).tasks;
  for (const t of all) assert.equal(t.priority, t.name.startsWith('batch-') ? 3 : 1, t.name);

  // Those it failed on are named with the daemon's reason.
  await page.getByRole('searchbox', { name: 'Search names and links' }).fill('every-');
  await row('batch-4.iso').waitFor({ state: 'detached' });
  await row('every-shown.bin').getByText('Finished').waitFor();
  await page.getByRole('checkbox', { name: 'Select the downloads shown' }).check();
  await bar.getByRole('button', { name: 'Pause', exact: true }).click();
  const failed = page.getByRole('alert').filter({ hasText: 'The action failed for 2 downloads:' });
  await failed.waitFor();
  const detail = await failed.textContent();
  for (const name of ['every-shown.bin', 'every-hidden.bin']) assert.match(detail, new RegExp(`${name}: .*completed`), detail);
  await failed.getByRole('button', { name: 'Dismiss' }).click();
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

test("a row's menu works from the keys as a menu, and offers only what the download's state allows", async () => {
  const done = await daemon.api('POST', '/tasks', { url: files.fileUrl('menu-done.bin', 64 << 10) });
  await daemon.waitTask(done.id, (t) => t.status === 'completed');
  await row('menu-done.bin').getByText('Finished').waitFor();
  const focused = () => page.evaluate(() => document.activeElement?.getAttribute('aria-label') || document.activeElement?.textContent?.trim());
  const selectedBefore = await page.getByText(/selected$/).count();
  // From a cell of the row: End goes to its actions, Enter into them.
  await row('menu-done.bin').getByRole('gridcell').first().focus();
  await page.keyboard.press('End');
  await page.keyboard.press('Enter');
  assert.equal(await focused(), 'More actions for menu-done.bin');
  await page.keyboard.press('Enter');
  const menu = page.getByRole('menu', { name: 'Actions' });
  await menu.waitFor();
  const items = await menu.getByRole('menuitem').allTextContents();
  assert.deepEqual(items.map((s) => s.trim()), ['Restart', 'Details', 'Remove'], 'nothing to start, pause or resume on a finished download');
  assert.equal(await focused(), 'Restart');
  const steps = [['ArrowDown', 'Details'], ['End', 'Remove'], ['ArrowDown', 'Restart'], ['ArrowUp', 'Remove'], ['Home', 'Restart'], ['d', 'Details']];
  for (const [key, want] of steps) {
    await page.keyboard.press(key);
    assert.equal(await focused(), want, key);
  }
  await page.keyboard.press('Escape');
  await menu.waitFor({ state: 'detached' });
  assert.equal(await focused(), 'More actions for menu-done.bin', 'Escape gives the focus back to the button');
  assert.equal(await page.getByText(/selected$/).count(), selectedBefore, "the menu's Escape left the selection alone");
  // Shift+F10 opens it from any cell; Tab closes it.
  await row('menu-done.bin').getByRole('gridcell').nth(1).focus();
  await page.keyboard.press('Shift+F10');
  await menu.waitFor();
  await page.keyboard.press('Tab');
  await menu.waitFor({ state: 'detached' });
  // A paused download is offered Resume, not Pause.
  const held = await daemon.api('POST', '/tasks', { url: files.gatedUrl('menu-held.bin', 1 << 20), start: false });
  await daemon.api('POST', `/tasks/${held.id}/pause`).catch(() => {});
  await daemon.waitTask(held.id, (t) => t.status === 'paused');
  await row('menu-held.bin').getByText('Paused').waitFor();
  await row('menu-held.bin').getByRole('button', { name: 'More actions for menu-held.bin' }).click();
  await menu.waitFor();
  const heldItems = (await menu.getByRole('menuitem').allTextContents()).map((s) => s.trim());
  assert.ok(heldItems.includes('Resume') && !heldItems.includes('Pause') && !heldItems.includes('Restart'), heldItems.join(', '));
  await page.keyboard.press('Escape');
  await menu.waitFor({ state: 'detached' });
  files.open('menu-held.bin');
  await daemon.api('DELETE', `/tasks/${held.id}`);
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
  // The answer, not the request: the settings are read back below.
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

test('on a phone the list starts high, the filters fold behind one button, a row keeps its size, speed and time left, and notices stay off the list', async () => {
  const slow = await daemon.api('POST', '/tasks', { url: files.slowUrl('zz-phone.bin', 64 << 20, 256 << 10) });
  await daemon.waitTask(slow.id, (t) => t.status === 'active' && t.speed > 0 && t.eta > 0);
  const phone = await openPage(browser, { viewport: { width: 360, height: 740 }, touch: true });
  try {
    await phone.goto(await daemon.launchUrl());
    await phone.getByRole('grid').waitFor();
    assert.ok(await phone.evaluate(() => matchMedia('(pointer: coarse)').matches), 'a touch screen');
    const phoneRow = phone.getByRole('row').filter({ hasText: 'zz-phone.bin' });
    await phoneRow.waitFor();
    const box = (l) => l.boundingBox();
    const firstRow = await box(phone.locator('.body [role=row][aria-rowindex="2"]'));
    assert.ok(firstRow.y <= 140, `the first row starts ${firstRow.y} px down`);
    // Rows wholly in view, between the header and the status bar.
    const inView = await phone.locator('.scroller').evaluate((el) => {
      const r = el.getBoundingClientRect();
      return [...el.querySelectorAll('.body [role=row]')].filter((x) => {
        const b = x.getBoundingClientRect();
        return b.top >= r.top && b.bottom <= r.bottom;
      }).length;
    });
    assert.ok(inView >= 11, `${inView} rows in view`);

    // Size, speed and time left, in the row and not cut off.
    const line = phoneRow.locator('.sub');
    await waitFor(async () => /B\/s/.test(await line.textContent()), { what: 'a speed in the row' });
    const text = await line.textContent();
    assert.match(text, /^64\.0 MiB · [\d.]+ [KM]iB\/s · (\d+h )?(\d+m )?\d+[hms] left$/, text);
    assert.ok(await line.evaluate((el) => el.scrollWidth <= el.clientWidth), `"${text}" is cut`);

    // One button holds the other filters, says how many are in use, and they work.
    const status = phone.getByRole('combobox', { name: 'Status' });
    assert.equal(await status.isVisible(), false);
    const toggle = phone.getByRole('button', { name: /^Filters/ });
    await phone.touch(toggle);
    await phone.locator('[aria-expanded=true][aria-controls=dl-more-filters]').waitFor();
    await status.selectOption('active');
    await phone.getByRole('button', { name: 'Filters (1 active)' }).waitFor();
    await phone.getByRole('grid').and(phone.locator('[aria-rowcount="2"]')).waitFor();
    await phoneRow.waitFor();
    await status.selectOption('');
    await phone.touch(toggle);
    await phone.getByRole('button', { name: 'Filters', exact: true }).waitFor();
    assert.equal(await status.isVisible(), false);

    // A notice of an action on the selection lies above the status bar, not over the rows or
    // the selection's bar.
    await phone.touch(phoneRow.getByRole('checkbox'));
    const bar = phone.getByRole('toolbar', { name: 'Actions on the selection' });
    await phone.touch(bar.getByRole('button', { name: 'Pause', exact: true }));
    const toast = phone.getByRole('status').filter({ hasText: 'Paused 1 download.' });
    await toast.waitFor();
    await daemon.waitTask(slow.id, (t) => t.status === 'paused');
    const overlap = (a, b) => a.x < b.x + b.width && b.x < a.x + a.width && a.y < b.y + b.height && b.y < a.y + a.height;
    const t = await box(toast);
    for (const [what, l] of [['the status bar', phone.locator('.status-bar')], ['the list', phone.locator('.scroller')], ['the selection bar', bar]]) {
      assert.ok(!overlap(t, await box(l)), `the notice lies over ${what}`);
    }
    await assertFitsWidth(phone);
    assert.deepEqual(faults(phone), { csp: [], cspConsole: [], errors: [] });
  } finally {
    await phone.close();
    await daemon.api('DELETE', `/tasks/${slow.id}`);
  }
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

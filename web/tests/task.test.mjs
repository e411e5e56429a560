// The task page against the real daemon: a throttled download's segments and connections
// followed live over the stream, a torrent's file selection and its state while seeding, the
// assistant's diagnosis and its one-click suggestions (a new link, fewer connections, the
// settings, a longer timeout), a held download confirmed or cancelled, verification and the log;
// no serious accessibility finding in either theme.
import { test } from 'node:test';
import { mkdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import assert from 'node:assert/strict';
import { launchBrowser, openPage, checkAnswers, axeFindings } from './support/browser.mjs';
import { harness, daemon, files, browser, pages, signedIn, assertNoFaults } from './support/harness.mjs';
import { waitFor } from './support/wait.mjs';
import { makeTorrent } from './task-fixtures.mjs';

// A short read timeout makes a server that never answers fail fast.
harness({ files: true, probe: false, settings: { network: { readTimeoutSec: 3 } } });

const taskPage = (id, extra = '', opts = {}) => signedIn(`&view=task&id=${encodeURIComponent(id)}${extra}`, opts);

test('a running download shows its segments and connections live, and pauses from the page', async () => {
  const task = await daemon.api('POST', '/tasks', {
    url: files.slowUrl('segments.bin', 32 * 1024 * 1024, 64 * 1024),
    options: { connections: 4 },
  });
  const page = await taskPage(task.id);
  await page.getByRole('heading', { level: 1, name: 'segments.bin' }).waitFor();
  await page.getByRole('tab', { name: 'Segments' }).click();
  const panel = page.getByRole('tabpanel');
  const active = panel.locator('tr[data-active="1"]');
  await waitFor(async () => (await active.count()) >= 2, { what: 'two segments downloading at once', timeout: 60_000 });
  await panel.getByText(/^[2-4] connections open$/).waitFor();

  // The figures move with the stream's progress events, without the page asking again.
  const gets = () => page.rec.answers.filter((a) => a.method === 'GET' && a.path.startsWith(`/api/v1/tasks/${task.id}`) && !a.path.includes('/log') && !a.path.includes('/files')).length;
  const asked = gets();
  const firstDone = await active.first().locator('td').nth(2).textContent();
  const first = await active.first().getAttribute('data-segment');
  await waitFor(async () => (await panel.locator(`tr[data-segment="${first}"] td`).nth(2).textContent()) !== firstDone, {
    what: 'a segment to advance on the page',
    timeout: 60_000,
  });
  assert.equal(gets(), asked, 'no fetch of the task while it runs');

  for (const theme of ['light', 'dark']) {
    await page.evaluate((t) => (document.documentElement.dataset.theme = t), theme);
    assert.deepEqual(await axeFindings(page), [], `segments, ${theme}`);
  }

  // The tabs move with the arrow keys.
  await page.getByRole('tab', { name: 'Segments' }).focus();
  await page.keyboard.press('ArrowRight');
  assert.equal(await page.evaluate(() => document.activeElement?.textContent?.trim()), 'Files');
  await page.keyboard.press('ArrowLeft');
  await page.getByRole('button', { name: 'Pause' }).click();
  await page.locator('.badge[data-status="paused"]').waitFor();
  await page.getByText('No connection is open.').waitFor();
  assert.equal((await daemon.api('GET', `/tasks/${task.id}`)).status, 'paused');

  // Its speed limit is typed in a unit and kept in bytes/s, written as the command line writes it.
  await page.getByRole('tab', { name: 'Overview' }).click();
  await page.getByLabel('Speed limit: unit').selectOption({ label: 'MiB/s' });
  await page.getByLabel('Speed limit', { exact: true }).fill('2');
  await page.getByLabel('Speed limit', { exact: true }).press('Enter');
  await waitFor(async () => (await daemon.api('GET', `/tasks/${task.id}`)).options?.speedLimit === 2 * 1024 * 1024, { what: 'the limit in bytes/s' });
  await page.locator('output[for="task-speedLimit"]').filter({ hasText: '2.0 MiB/s' }).waitFor();
  assertNoFaults(page);
});

test("opened from the list by keys, the task page's own shortcuts work and are listed, and the downloads stay marked", async () => {
  const task = await daemon.api('POST', '/tasks', { url: files.slowUrl('from-list.bin', 32 * 1024 * 1024, 64 * 1024) });
  await daemon.waitTask(task.id, (t) => t.status === 'active');
  const page = await openPage(browser);
  pages.push(page);
  await page.goto(await daemon.launchUrl());
  const row = page.getByRole('row').filter({ hasText: 'from-list.bin' });
  await row.waitFor();
  await row.getByRole('gridcell').nth(1).focus();
  await page.keyboard.press('Enter');
  await page.getByRole('heading', { level: 1, name: 'from-list.bin' }).waitFor();
  assert.equal(await page.getByRole('navigation').locator('[aria-current=page]').textContent().then((s) => s.trim()), 'Downloads');

  await page.keyboard.press('?');
  const keys = page.getByRole('dialog', { name: 'Keyboard shortcuts' });
  await keys.getByText('Pause or resume this download').waitFor();
  await keys.getByText("Show the download's log").waitFor();
  assert.equal(await keys.getByText('Pause the selection').count(), 0, "the list's keys left with the list");
  await page.keyboard.press('Escape');
  await keys.waitFor({ state: 'detached' });
  await page.keyboard.press('l');
  await page.getByRole('tab', { name: 'Log', selected: true }).waitFor();
  await page.keyboard.press('p');
  await daemon.waitTask(task.id, (t) => t.status === 'paused');
  await page.locator('.badge[data-status="paused"]').waitFor();
  await page.keyboard.press('p');
  await daemon.waitTask(task.id, (t) => t.status !== 'paused');
  await daemon.api('DELETE', `/tasks/${task.id}`);
  assertNoFaults(page);
});

test("a torrent's files are chosen on the page and the daemon keeps the choice", async () => {
  const task = await daemon.api('POST', '/tasks', {
    url: '',
    kind: 'torrent',
    torrentFile: makeTorrent('chosen-set').toString('base64'),
    start: false,
  });
  const page = await taskPage(task.id);
  await page.getByRole('tab', { name: 'Files' }).click();
  const panel = page.getByRole('tabpanel');
  await panel.getByText('chosen-set/sub/b.txt').waitFor();
  await panel.getByText('2 of 2 files selected').waitFor();
  await panel.getByLabel('chosen-set/sub/b.txt', { exact: true }).uncheck();
  await panel.getByLabel('Priority of chosen-set/a.txt').selectOption({ label: 'High' });
  await panel.getByRole('button', { name: 'Save the selection' }).click();
  await panel.getByText('Selection saved.').waitFor();
  const got = await daemon.api('GET', `/tasks/${task.id}/files`);
  assert.deepEqual(
    got.map((f) => [f.path, f.selected, f.priority]),
    [
      ['chosen-set/a.txt', true, 2],
      ['chosen-set/sub/b.txt', false, 1],
    ],
  );
});

test("a seeding torrent's page shows its peers, seeds, ratio and what it sent, none of a link's figures, and says what stopping it does", async () => {
  // The payload is already in the folder: the torrent checks it and seeds at once.
  const dir = join(daemon.downloads, 'seeded');
  mkdirSync(join(dir, 'seeded-set', 'sub'), { recursive: true });
  writeFileSync(join(dir, 'seeded-set', 'a.txt'), Buffer.alloc(1000, 0x61));
  writeFileSync(join(dir, 'seeded-set', 'sub', 'b.txt'), Buffer.alloc(3000, 0x61));
  const task = await daemon.api('POST', '/tasks', {
    url: '',
    kind: 'torrent',
    dir,
    torrentFile: makeTorrent('seeded-set').toString('base64'),
  });
  const page = await taskPage(task.id);
  await page.locator('.badge').getByText('Seeding').waitFor();
  const seeded = await daemon.api('GET', `/tasks/${task.id}`);
  assert.equal(seeded.status, 'seeding');
  assert.equal((await page.locator('.status-line').innerText()).trim(), 'Seeding', 'said once');
  const facts = page.locator('dl.facts');
  const fact = async (name) => {
    const dt = facts.locator('dt').filter({ hasText: new RegExp(`^${name}$`) });
    return (await dt.count()) ? dt.locator('xpath=following-sibling::dd[1]').innerText() : null;
  };
  assert.equal(await fact('Peers connected'), String(seeded.torrent.peers));
  assert.equal(await fact('Seeds connected'), String(seeded.torrent.seeds));
  assert.equal(await fact('Share ratio'), String(Math.round(seeded.torrent.ratio * 100) / 100));
  assert.equal(await fact('Sent to peers'), '0 B');
  assert.equal(await fact('Info hash'), seeded.torrent.infoHash);
  for (const gone of ['Can resume', 'Connections', 'Address']) assert.equal(await fact(gone), null, gone);
  assert.equal(await page.getByRole('tab', { name: 'Segments' }).count(), 0);
  const figures = page.getByTestId('figures');
  await figures.getByText('sent to peers', { exact: false }).waitFor();
  assert.doesNotMatch(await figures.innerText(), /left/);
  assert.equal(await page.getByRole('button', { name: 'Pause' }).count(), 0);
  const stop = page.getByRole('button', { name: 'Stop seeding' });
  assert.equal(
    await stop.getAttribute('aria-describedby').then((d) => page.locator('#' + d).innerText()),
    'The files are complete: this stops sharing them with peers and marks the download finished.',
  );
  await stop.click();
  await page.locator('.badge').getByText('Finished').waitFor();
  assert.equal((await daemon.api('GET', `/tasks/${task.id}`)).status, 'completed');
  assert.equal(await figures.getByText('sent to peers', { exact: false }).count(), 0);
  assertNoFaults(page);
});

test('a failed download says why, with the error and a way to try again, and takes a new link from its diagnosis', async () => {
  const task = await daemon.api('POST', '/tasks', { url: `${files.url}/missing/file.bin`, options: { maxRetries: 0 } });
  const failed = await daemon.waitTask(task.id, (t) => t.status === 'failed', 'the download to fail');
  const page = await taskPage(task.id);
  const diag = page.locator('section.diagnosis');
  await diag.waitFor();
  await diag.getByText(failed.error.message, { exact: true }).waitFor();
  await diag.getByRole('heading', { name: 'File not found (404)' }).waitFor();
  assert.equal(await diag.getByRole('alert').count(), 0, await diag.innerText());
  await page.getByRole('button', { name: 'Try again' }).waitFor();
  for (const theme of ['light', 'dark']) {
    await page.evaluate((t) => (document.documentElement.dataset.theme = t), theme);
    assert.deepEqual(await axeFindings(page), [], `failed task, ${theme}`);
  }

  // The suggestion to refresh the link opens the dialog; the daemon checks what is pasted.
  await diag.getByRole('button', { name: 'Refresh link' }).click();
  const dialog = page.getByRole('dialog', { name: 'Refresh the link' });
  await dialog.getByText(`${files.url}/missing/file.bin`).waitFor();
  await dialog.getByLabel('New link').fill('ftp//not a link');
  await dialog.getByRole('button', { name: 'Refresh and resume' }).click();
  await dialog.getByRole('alert').waitFor();
  assert.equal((await daemon.api('GET', `/tasks/${task.id}`)).url, `${files.url}/missing/file.bin`, 'a refused link changes nothing');
  for (const theme of ['light', 'dark']) {
    await page.evaluate((t) => (document.documentElement.dataset.theme = t), theme);
    assert.deepEqual(await axeFindings(page), [], `refresh dialog, ${theme}`);
  }
  const fresh = files.fileUrl('file.bin', 4096);
  await dialog.getByLabel('New link').fill(fresh);
  await dialog.getByRole('button', { name: 'Refresh and resume' }).click();
  await dialog.waitFor({ state: 'detached' });
  const done = await daemon.waitTask(task.id, (t) => t.status === 'completed', 'the download to finish from its new link');
  assert.equal(done.url, fresh);
  await page.locator('.badge[data-status="completed"]').waitFor();
  // A plain finished download leaves the assistant nothing to say.
  await diag.waitFor({ state: 'detached' });
});

test('in French, a suggestion changes the connections, opens the settings or lengthens the read timeout, each in one click', async () => {
  const fr = await launchBrowser({ locale: 'fr-FR' });
  try {
    const task = await daemon.api('POST', '/tasks', { url: `${files.url}/status/403/busy.bin`, options: { maxRetries: 0, connections: 8 } });
    await daemon.waitTask(task.id, (t) => t.status === 'failed', 'the download to fail');
    const page = await openPage(fr);
    pages.push(page);
    await page.goto(await daemon.launchUrl(`&view=task&id=${task.id}`));
    const diag = page.locator('section.diagnosis');
    await diag.getByRole('heading', { name: 'Accès interdit (403)' }).waitFor();
    await diag.getByRole('button', { name: 'Utiliser 2 connexions' }).click();
    await diag.getByRole('status').filter({ hasText: 'Fait : Utiliser 2 connexions.' }).waitFor();
    assert.equal((await daemon.api('GET', `/tasks/${task.id}`)).options.connections, 2);

    // A suggestion that names a section of the settings opens it.
    const locked = await daemon.api('POST', '/tasks', { url: `${files.url}/status/401/locked.bin`, options: { maxRetries: 0 } });
    await daemon.waitTask(locked.id, (t) => t.status === 'failed', 'the download to be refused');
    await page.goto(await daemon.launchUrl(`&view=task&id=${locked.id}`));
    await diag.getByRole('heading', { name: 'Le serveur exige une connexion (401)' }).waitFor();
    await diag.getByRole('button', { name: 'Ouvrir les paramètres' }).click();
    await page.waitForURL(/\/credentials$/);
    await page.getByRole('heading', { name: 'Identifiants', level: 1 }).waitFor();

    // A server that never answers: while the download waits to retry, the suggestion to wait
    // longer sets the read timeout.
    const hung = await daemon.api('POST', '/tasks', { url: `${files.url}/hang/slow-start.bin` });
    await daemon.waitTask(hung.id, (t) => t.error?.kind === 'timeout', 'the download to time out');
    await page.goto(await daemon.launchUrl(`&view=task&id=${hung.id}`));
    await diag.getByRole('button', { name: 'Attendre les données 120 s' }).click();
    // The download flips between trying and waiting meanwhile, so the daemon is asked, not the page.
    await waitFor(async () => (await daemon.api('GET', '/settings')).network.readTimeoutSec === 120, { what: 'the longer read timeout' });
    assertNoFaults(page);
    await daemon.api('DELETE', `/tasks/${hung.id}`);
  } finally {
    await daemon.api('PATCH', '/settings', { network: { readTimeoutSec: 3 } });
    await fr.close();
  }
});

test('a paused download shows its diagnosis too, whose suggestion resumes it', async () => {
  const task = await daemon.api('POST', '/tasks', { url: files.fileUrl('later.bin', 2048), start: false });
  const page = await taskPage(task.id);
  const diag = page.locator('section.diagnosis');
  await diag.getByRole('heading', { name: 'Download paused' }).waitFor();
  await diag.getByRole('button', { name: 'Resume' }).click();
  await daemon.waitTask(task.id, (t) => t.status === 'completed', 'the resumed download to finish');
});

test('a held download is confirmed into the folder given, verified, and its log shown; another is cancelled', async () => {
  const held = await daemon.api('POST', '/tasks', {
    url: files.fileUrl('held.bin', 64 * 1024),
    start: false,
    tags: ['confirm'],
  });
  const page = await taskPage(held.id, '&confirm=1');
  const form = page.getByRole('region', { name: 'Confirm this download' });
  await form.waitFor();
  for (const theme of ['light', 'dark']) {
    await page.evaluate((t) => (document.documentElement.dataset.theme = t), theme);
    assert.deepEqual(await axeFindings(page), [], `confirmation, ${theme}`);
  }
  const folder = daemon.downloads + '/confirmed';
  await form.getByLabel('Folder', { exact: true }).fill(folder);
  await form.getByLabel('File name').fill('kept.bin');
  await form.getByRole('button', { name: 'Download', exact: true }).click();
  const done = await daemon.waitTask(held.id, (t) => t.status === 'completed', 'the confirmed download to finish');
  assert.equal(done.dir, folder);
  assert.equal(done.name, 'kept.bin');
  assert.ok(!(done.tags ?? []).includes('confirm'));
  // The page follows: finished, the form gone, the file verified on request.
  await page.locator('.badge[data-status="completed"]').waitFor();
  assert.equal(await form.count(), 0);
  await page.getByRole('button', { name: 'Verify' }).click();
  await page.getByText('The files are intact.').waitFor();
  await page.getByRole('tab', { name: 'Log' }).click();
  await waitFor(async () => (await page.getByRole('tabpanel').locator('li').count()) > 0, { what: 'log lines' });

  const other = await daemon.api('POST', '/tasks', { url: files.fileUrl('unwanted.bin', 1024), start: false, tags: ['confirm'] });
  const page2 = await taskPage(other.id, '&confirm=1');
  await page2.getByRole('region', { name: 'Confirm this download' }).getByRole('button', { name: 'Cancel the download' }).click();
  await page2.getByRole('grid').waitFor();
  await assert.rejects(daemon.api('GET', `/tasks/${other.id}`), (e) => e.status === 404);
});

test('the task page fits a 360 px screen without sideways scrolling', async () => {
  const task = await daemon.api('POST', '/tasks', {
    url: files.slowUrl('a-rather-long-file-name-that-must-wrap-on-a-small-screen.bin', 8 * 1024 * 1024, 64 * 1024),
    options: { connections: 3 },
  });
  const page = await taskPage(task.id, '', { viewport: { width: 360, height: 740 } });
  await page.getByRole('heading', { level: 1 }).filter({ hasText: 'a-rather-long' }).waitFor();
  for (const tab of ['Overview', 'Segments', 'Files', 'Log']) {
    await page.getByRole('tab', { name: tab }).click();
    const wide = await page.evaluate(() => document.documentElement.scrollWidth - document.documentElement.clientWidth);
    assert.ok(wide <= 0, `${tab}: ${wide} px of sideways scrolling`);
  }
  await daemon.api('DELETE', `/tasks/${task.id}`);
});

test('an unknown task says so', async () => {
  const page = await taskPage('no-such-task');
  await page.getByRole('heading', { name: 'Download not found' }).waitFor();
  await page.getByText('There is no download with the id no-such-task.', { exact: false }).waitFor();
});

test('every API answer the task page received matches the OpenAPI document', async () => {
  const r = await checkAnswers(pages);
  assert.ok(r.count > 0);
  assert.ok(r.ok, r.failures.join('\n') + r.stderr);
});

// The import and export page: a list file is previewed with each refused line and its reason,
// its good links are added; the downloads are exported in each format; the session is
// exported and imported again.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdtempSync, writeFileSync, readFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { startDaemon } from './support/daemon.mjs';
import { harness, daemon, files, browser } from './support/harness.mjs';
import { openTool, fitsPhone, assertNoFaults, assertAnswersMatch } from './tool-pages.mjs';
import { axeInBothThemes } from './support/looks.mjs';

const dir = mkdtempSync(join(tmpdir(), 'dovrik-transfer-'));

harness({ files: true });

const open = () => openTool(browser, daemon, 'transfer', 'Import and export');

test('an imported list shows what it adds and each refused line with its reason, then adds the good links', async () => {
  const list = join(dir, 'links.txt');
  const good = [files.fileUrl('one.bin', 1000), files.fileUrl('two.bin', 2000)];
  writeFileSync(list, [good[0], 'http://', good[1], 'http://[::1/x'].join('\n') + '\n');
  const page = await open();
  await page.getByLabel('File to import').setInputFiles(list);
  await page.getByRole('button', { name: 'Read the file' }).click();
  await page.getByText('2 downloads found (txt).').waitFor();
  const rows = page.getByRole('table', { name: 'Downloads the file adds' }).locator('tbody tr');
  assert.deepEqual(await rows.locator('td:nth-child(2)').allInnerTexts(), good);
  await page.getByRole('heading', { name: '2 lines refused' }).waitFor();
  assert.deepEqual(await page.locator('.import-errors li').allInnerTexts(), [
    'Line 2: invalid URL: URL has no host\nhttp://',
    'Line 4: invalid URL: malformed URL\nhttp://[::1/x',
  ]);
  assert.equal((await daemon.api('GET', '/tasks')).total, 0, 'nothing is added by the preview');
  await axeInBothThemes(daemon, page);
  await page.getByRole('button', { name: 'Add these 2 downloads' }).click();
  await page.getByRole('status').filter({ hasText: '2 downloads added.' }).waitFor();
  const added = (await daemon.api('GET', '/tasks')).tasks.map((t) => t.url).sort();
  assert.deepEqual(added, [...good].sort());
  assertNoFaults(page);
});

test('a file the chosen format cannot read is refused as a whole, with the reason, and offers nothing to add', async () => {
  const list = join(dir, 'not-a-torrent.txt');
  writeFileSync(list, 'https://example.org/a\n');
  const page = await open();
  await page.getByLabel('File to import').setInputFiles(list);
  await page.getByLabel('Format').selectOption('torrent');
  await page.getByRole('button', { name: 'Read the file' }).click();
  await page.getByText('0 downloads found (torrent).').waitFor();
  assert.deepEqual(await page.locator('.import-errors li').allInnerTexts(), ['not-a-torrent.txt: not a valid .torrent file']);
  assert.equal(await page.getByRole('button', { name: /^Add th/ }).count(), 0);
});

test('each export format downloads a file named for it that lists the downloads', async () => {
  const task = await daemon.api('POST', '/tasks', { url: files.fileUrl('exported.bin', 10), start: false });
  const page = await openTool(browser, daemon, 'transfer', 'Import and export', { checked: false });
  for (const [button, ext, check] of [
    ['Download as JSON', 'json', (s) => assert.ok(JSON.parse(s).some((r) => r.url === task.url))],
    ['Download as CSV', 'csv', (s) => assert.ok(s.startsWith('url,name,dir,size,status,category,sha256,createdAt,completedAt\n') && s.includes(task.url))],
    ['Download as text', 'txt', (s) => assert.ok(s.split('\n').includes(task.url))],
  ]) {
    const [download] = await Promise.all([page.waitForEvent('download'), page.getByRole('button', { name: button }).click()]);
    assert.match(download.suggestedFilename(), new RegExp(`^dovrik-export-\\d{8}-\\d{6}\\.${ext}$`));
    const path = join(dir, download.suggestedFilename());
    await download.saveAs(path);
    check(readFileSync(path, 'utf8'));
    await page.getByRole('status').filter({ hasText: `Saved as ${download.suggestedFilename()}.` }).waitFor();
  }
  assertNoFaults(page);
});

test('the session goes out as a file and comes back in as new paused downloads; a file that is not a session is refused with its reason', async () => {
  const page = await open();
  const [download] = await Promise.all([page.waitForEvent('download'), page.getByRole('button', { name: 'Download the session' }).click()]);
  assert.match(download.suggestedFilename(), /^dovrik-session-\d{8}-\d{6}\.json$/);
  const path = join(dir, 'session.json');
  await download.saveAs(path);
  const doc = JSON.parse(readFileSync(path, 'utf8'));
  assert.equal(doc.version, 1);
  // Imported into a daemon of its own, the session brings its downloads back.
  const other = await startDaemon({ files });
  try {
    const there = await openTool(browser, other, 'transfer', 'Import and export');
    await there.getByLabel('Session file').setInputFiles(path);
    await there.getByLabel('Also import finished downloads').check();
    await there.getByRole('button', { name: 'Import the session' }).click();
    await there.getByText(`Downloads added: ${doc.tasks.length}`).waitFor();
    const tasks = (await other.api('GET', '/tasks')).tasks;
    assert.deepEqual(tasks.map((t) => t.url).sort(), doc.tasks.map((t) => t.url).sort());
    const bad = join(dir, 'bad-session.json');
    writeFileSync(bad, '{"version": 1, "tasks": [');
    await there.getByLabel('Session file').setInputFiles(bad);
    await there.getByRole('button', { name: 'Import the session' }).click();
    const alert = there.locator('form').nth(1).getByRole('alert');
    await alert.waitFor();
    assert.match(await alert.innerText(), /^Something in the request is not valid\. — invalid session JSON: .+$/);
    assertNoFaults(there);
  } finally {
    await other.stop();
  }
});

test('the page fits a 360 px screen', async () => {
  await fitsPhone(browser, daemon, 'transfer', 'Import and export');
});

test('every API answer the page received matches the OpenAPI document', assertAnswersMatch);

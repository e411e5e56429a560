// The history page against the real daemon: finished downloads newest first, filtered and
// searched, a download finishing while the page is open appears on it, and the purge removes
// the records (never the files) and says how many.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync } from 'node:fs';
import { join } from 'node:path';
import { openPage, checkAnswers, axeFindings } from './support/browser.mjs';
import { harness, daemon, files, browser, pages, assertNoFaults } from './support/harness.mjs';

harness({ files: true, probe: false });

async function finished(name) {
  const t = await daemon.api('POST', '/tasks', { url: files.fileUrl(name, 4096) });
  return daemon.waitTask(t.id, (x) => x.status === 'completed', `${name} to finish`);
}

test('the history lists finished downloads, follows new ones, and the purge removes their records', async () => {
  const done = [];
  for (const n of ['alpha.bin', 'beta.bin']) done.push(await finished(n));
  const bad = await daemon.api('POST', '/tasks', { url: `${files.url}/nothing-here`, options: { maxRetries: 0 } });
  await daemon.waitTask(bad.id, (x) => x.status === 'failed', 'the failing download to fail');
  const pending = await daemon.api('POST', '/tasks', { url: files.gatedUrl('gamma.bin', 8192) });

  const page = await openPage(browser);
  pages.push(page);
  await page.goto(await daemon.launchUrl('&view=history'));
  await page.getByRole('heading', { name: 'History', level: 1 }).waitFor();
  const table = page.getByRole('table');
  await table.getByText('beta.bin').waitFor();
  await table.getByText('alpha.bin').waitFor();
  await table.getByRole('row').filter({ hasText: 'nothing-here' }).getByText('Failed').waitFor();
  assert.equal(await table.getByText('gamma.bin').count(), 0, 'a running download is not history');

  // A download that finishes while the page is open joins it from the stream.
  files.open('gamma.bin');
  await daemon.waitTask(pending.id, (x) => x.status === 'completed', 'gamma.bin to finish');
  await table.getByText('gamma.bin').waitFor();
  const names = await table.locator('tbody td.name').allTextContents();
  assert.deepEqual(names.map((n) => n.trim()).filter((n) => n.endsWith('.bin')), ['gamma.bin', 'beta.bin', 'alpha.bin'], 'newest first');

  await page.getByLabel('Show', { exact: true }).selectOption({ label: 'Failed' });
  await table.getByText('nothing-here').waitFor();
  await table.getByText('alpha.bin').waitFor({ state: 'detached' });
  await page.getByLabel('Show', { exact: true }).selectOption({ label: 'Completed and failed' });
  await page.getByLabel('Search').fill('alpha');
  await table.getByText('beta.bin').waitFor({ state: 'detached' });
  await table.getByText('alpha.bin').waitFor();
  await page.getByLabel('Search').fill('');
  await table.getByText('beta.bin').waitFor();

  for (const theme of ['light', 'dark']) {
    await page.evaluate((t) => (document.documentElement.dataset.theme = t), theme);
    assert.deepEqual(await axeFindings(page), [], `history, ${theme}`);
  }

  await page.getByRole('button', { name: 'Purge history…' }).click();
  const ask = page.getByRole('group', { name: 'Purge the history' });
  await ask.getByLabel('Records to remove').selectOption({ label: 'All of them' });
  await ask.getByRole('button', { name: 'Purge', exact: true }).click();
  await page.getByRole('status').getByText('3 records removed.').waitFor();
  // The failed download was not archived: its record stays; the completed ones are gone.
  await table.getByText('nothing-here').waitFor();
  assert.equal(await table.getByText('alpha.bin').count(), 0);
  const left = await daemon.api('GET', '/history?status=completed');
  assert.equal(left.total, 0);
  for (const t of done) assert.ok(existsSync(join(t.dir, t.name)), `the file ${t.name} stays`);
  // A record leads to its download's page.
  await table.getByRole('link', { name: 'nothing-here' }).click();
  await page.getByRole('heading', { level: 1, name: /nothing-here/ }).waitFor();
  assert.equal(new URL(page.url()).pathname, `/task/${bad.id}`);
  assertNoFaults(page);
});

test('the history fits a 360 px screen without sideways scrolling', async () => {
  await finished('a-rather-long-file-name-that-must-wrap-on-a-small-screen.bin');
  const page = await openPage(browser, { viewport: { width: 360, height: 740 } });
  pages.push(page);
  await page.goto(await daemon.launchUrl('&view=history'));
  await page.getByRole('table').getByText('a-rather-long', { exact: false }).waitFor();
  await page.getByRole('button', { name: 'Purge history…' }).click();
  const wide = await page.evaluate(() => document.documentElement.scrollWidth - document.documentElement.clientWidth);
  assert.ok(wide <= 0, `${wide} px of sideways scrolling`);
});

test('a purge the daemon refuses is explained and removes nothing', async () => {
  await finished('kept.bin');
  const before = (await daemon.api('GET', '/history?status=completed')).total;
  const page = await openPage(browser);
  pages.push(page);
  await page.goto(await daemon.launchUrl('&view=history'));
  await page.getByRole('table').getByText('kept.bin').waitFor();
  // The daemon stopping its engine between the question and the answer.
  await page.route('**/api/v1/history?olderThanDays=*', (route) =>
    route.fulfill({ status: 503, contentType: 'application/json', body: JSON.stringify({ error: 'closed', message: 'engine closed' }) }),
  );
  await page.getByRole('button', { name: 'Purge history…' }).click();
  await page.getByRole('button', { name: 'Purge', exact: true }).click();
  await page.getByRole('alert').waitFor();
  await page.getByRole('table').getByText('kept.bin').waitFor();
  assert.equal((await daemon.api('GET', '/history?status=completed')).total, before);
});

test('a search is asked for once, when the typing stops', async () => {
  const page = await openPage(browser);
  pages.push(page);
  await page.clock.install();
  const asked = [];
  page.on('request', (r) => {
    const u = new URL(r.url());
    if (u.pathname.endsWith('/history') && u.searchParams.has('q')) asked.push(u.searchParams.get('q'));
  });
  await page.goto(await daemon.launchUrl('&view=history'));
  const table = page.getByRole('table');
  await table.getByText('nothing-here').waitFor();
  // Time stands still while the three letters are typed, then moves past the pause.
  await page.clock.pauseAt(Date.now() + 60_000);
  await page.getByLabel('Search').pressSequentially('kep');
  await page.clock.runFor(300);
  await table.getByText('nothing-here').waitFor({ state: 'detached' });
  await table.getByText('kept.bin').waitFor();
  assert.deepEqual(asked, ['kep']);
});

test('every API answer the history page received matches the OpenAPI document', async () => {
  const r = await checkAnswers(pages);
  assert.ok(r.count > 0);
  assert.ok(r.ok, r.failures.join('\n') + r.stderr);
});

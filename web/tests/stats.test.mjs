// The statistics page follows a live download; the privacy page erases the history; the
// credentials page stores a credential whose secret is never sent back. axe finds nothing
// serious on these pages in either theme.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { openPage } from './support/browser.mjs';
import { harness, daemon, files, browser, assertNoFaults } from './support/harness.mjs';
import { waitFor } from './support/wait.mjs';
import { axeInBothThemes } from './support/looks.mjs';

harness({ files: true, settings: { bandwidth: { globalLimit: 200_000 } } });

test('the statistics page shows the live speed of a running download', async () => {
  const page = await openPage(browser);
  await page.goto(await daemon.launchUrl('&view=stats'));
  await page.getByRole('heading', { name: 'Statistics', level: 1 }).waitFor();
  const task = await daemon.api('POST', '/tasks', { url: files.fileUrl('big.bin', 3_000_000) });
  await waitFor(async () => /[1-9]/.test(await page.getByTestId('down').innerText()), { what: 'a live speed above zero' });
  await waitFor(async () => (await page.locator('svg.graph path.down').getAttribute('d'))?.includes('L'), { what: 'the graph drawn' });
  await axeInBothThemes(daemon, page);
  await daemon.waitTask(task.id, (t) => t.status === 'completed', { timeout: 60_000 });
  assertNoFaults(page);
});

test('the privacy page erases the download history', async () => {
  const done = await daemon.api('POST', '/tasks', { url: files.fileUrl('small.bin', 1000) });
  await daemon.waitTask(done.id, (t) => t.status === 'completed');
  const page = await openPage(browser);
  await page.goto(await daemon.launchUrl('&view=privacy'));
  await page.getByRole('heading', { name: 'What is stored' }).waitFor();
  await axeInBothThemes(daemon, page);
  await page.getByLabel('Download history').check();
  await page.getByRole('button', { name: 'Clear the chosen data' }).click();
  await page.getByRole('button', { name: 'Erase it' }).click();
  await page.getByRole('status').filter({ hasText: 'The chosen data was erased.' }).waitFor();
  const clear = page.rec.answers.find((a) => a.method === 'POST' && a.path === '/api/v1/privacy/clear');
  assert.equal(clear?.status, 204);
  assertNoFaults(page);
});

test('a credential is added, changed and deleted; its secret never comes back', async () => {
  const page = await openPage(browser);
  await page.goto(await daemon.launchUrl('&view=credentials'));
  await page.getByRole('heading', { name: 'Credentials', level: 1 }).waitFor();
  await page.getByLabel('Name', { exact: true }).fill('<b>nas</b>');
  await page.getByLabel('Hosts (pattern)').fill('nas.example.org');
  await page.getByLabel('User name').fill('ann');
  await page.getByLabel('Secret (password, token or key)').fill('s3cret-value');
  await page.getByRole('button', { name: 'Add the credential' }).click();
  await page.getByRole('cell', { name: '<b>nas</b>', exact: true }).waitFor();
  // Its id, which dovrik add --credential takes, is shown beside it.
  const stored = (await daemon.api('GET', '/credentials')).find((c) => c.name === '<b>nas</b>');
  await page.getByRole('row').filter({ hasText: '<b>nas</b>' }).getByRole('cell', { name: stored.id, exact: true }).waitFor();
  await page.getByText('dovrik add --credential <ID>').waitFor();
  await page.getByRole('button', { name: 'Change <b>nas</b>' }).click();
  assert.equal(await page.getByLabel('Secret (password, token or key)').inputValue(), '');
  await page.getByLabel('User name').fill('bob');
  await page.getByRole('button', { name: 'Save the changes' }).click();
  await page.getByRole('cell', { name: 'bob', exact: true }).waitFor();
  assert.ok(!(await page.content()).includes('s3cret-value'));
  await axeInBothThemes(daemon, page);
  await page.getByRole('button', { name: 'Delete <b>nas</b>' }).click();
  await page.getByText('No credentials stored.').waitFor();
  assertNoFaults(page);
});

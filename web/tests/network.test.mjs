// The network page: the connection and its interfaces, the recorded errors, and a diagnosis
// run against the loopback file server, both a reachable address and a refused one; French at
// 360 px; axe-core finds nothing serious in either theme.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { freePort } from './support/daemon.mjs';
import { axeFindings } from './support/browser.mjs';
import { harness, daemon, files, browser, signedIn, withBrowser, assertNoFaults, assertAnswersMatch } from './support/harness.mjs';
import { waitFor } from './support/wait.mjs';
import { axeInBothThemes, assertFitsWidth } from './support/looks.mjs';

harness({ files: true });

const open = (on = browser, opts) => signedIn('&view=network', { on, ...opts });

test('the status shows the connection, and a diagnosis of a loopback address reports each step', async () => {
  const page = await open();
  await page.getByRole('heading', { name: 'Network', level: 1 }).waitFor();
  await page.getByTestId('online').filter({ hasText: 'Online' }).waitFor();
  await page.getByText('No network error was recorded.').waitFor();
  await page.getByLabel('Address to check').fill(files.fileUrl('probe.bin', 500));
  await page.getByRole('button', { name: 'Run the diagnosis' }).click();
  await page.getByTestId('summary').filter({ hasText: 'Everything checked works.' }).waitFor();
  const rows = page.getByTestId('report').locator('tbody tr');
  const http = rows.filter({ hasText: 'http' }).filter({ hasText: 'HTTP 200' });
  await http.first().waitFor();
  assert.match(await http.first().innerText(), /Passed/);
  assert.ok(files.requests.some((r) => r.path === '/file/probe.bin'), 'the diagnosis reached the file server');
  assertNoFaults(page);
});

test('a refused address fails at its step, and the report says where', async () => {
  const closed = await freePort();
  const page = await open();
  await page.getByLabel('Address to check').fill(`http://127.0.0.1:${closed}/nothing`);
  await page.getByRole('button', { name: 'Run the diagnosis' }).click();
  const summary = page.getByTestId('summary');
  await summary.filter({ hasText: 'A step failed.' }).waitFor();
  assert.match(await summary.getAttribute('class'), /error-text/);
  const failed = page.getByTestId('report').locator('tbody tr').filter({ hasText: 'Failed' });
  assert.match(await failed.first().innerText(), /tcp_ipv4/);
  // The answer's texts stay text: a summary holding markup would show as written.
  assert.equal(await page.locator('main img').count(), 0);
});

test('axe-core finds nothing serious or critical on the network page with a report shown, in either theme', async () => {
  const page = await open();
  await page.getByLabel('Address to check').fill(files.fileUrl('axe.bin', 100));
  await page.getByRole('button', { name: 'Run the diagnosis' }).click();
  await page.getByTestId('report').waitFor();
  await axeInBothThemes(daemon, page);
});

test('in French on a 360 px screen the page reads in French, runs by keyboard and needs no sideways scrolling', async () => {
  await withBrowser({ locale: 'fr-FR' }, async (fr) => {
    const page = await open(fr, { viewport: { width: 360, height: 740 } });
    await page.getByRole('heading', { name: 'Réseau', level: 1 }).waitFor();
    await page.getByLabel('Adresse à vérifier').fill(files.fileUrl('fr.bin', 100));
    await page.keyboard.press('Enter');
    await page.getByTestId('summary').filter({ hasText: 'Tout ce qui a été vérifié fonctionne.' }).waitFor();
    await assertFitsWidth(page);
    assert.deepEqual(await axeFindings(page), []);
  });
});

test('every answer the network page received matches the API document', assertAnswersMatch);

// The remote (HTTPS) listener: the password login, a pairing link signed in once, the event
// stream over wss with the session token, and a daemon that stops and comes back.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, mkdirSync } from 'node:fs';
import { join } from 'node:path';
import { freePort } from './support/daemon.mjs';
import { openPage, faults } from './support/browser.mjs';
import { harness, daemon, files, browser, pages, assertNoFaults, assertAnswersMatch } from './support/harness.mjs';
import { waitFor } from './support/wait.mjs';

let port;
let remote;
const kPassword = 'correct horse battery';

harness({
  files: true,
  prepare: async () => (port = await freePort()),
  settings: () => ({ api: { remote: { enabled: true, bindAddress: '127.0.0.1', port } } }),
  browserOptions: { ignoreHTTPSErrors: true },
  async ready() {
    await daemon.api('POST', '/remote/password', { password: kPassword });
    let info;
    await waitFor(async () => (info = await daemon.api('GET', '/remote/pairing')).listening, {
      what: 'the remote listener',
      detail: () => JSON.stringify(info),
    });
    remote = `https://127.0.0.1:${port}`;
  },
});

test('the remote listener asks for the password, refuses a wrong one and signs in with the right one', async () => {
  const page = await openPage(browser);
  pages.push(page);
  await page.goto(remote + '/');
  await page.getByRole('heading', { name: 'Sign in to Dovrik' }).waitFor();
  await page.getByLabel('Remote password').fill('not the password');
  await page.getByRole('button', { name: 'Sign in' }).click();
  await page.getByText('Dovrik did not accept the sign-in.').waitFor();
  await page.getByText('wrong password').waitFor();
  await page.getByLabel('Remote password').fill(kPassword);
  await page.getByRole('button', { name: 'Sign in' }).click();
  await page.getByRole('grid').waitFor();
  assert.equal(await page.evaluate(() => sessionStorage.getItem('dovrik.tokenOrigin')), 'login');
  // Live over wss with the session: a download added locally shows up and finishes.
  await daemon.api('POST', '/tasks', { url: files.fileUrl('remote.bin', 1 << 20) });
  await page.getByRole('row').filter({ hasText: 'remote.bin' }).getByText('Finished').waitFor();
  assertNoFaults(page);
  // Signing out ends the session on the daemon.
  const token = await page.evaluate(() => sessionStorage.getItem('dovrik.token'));
  await page.getByRole('button', { name: 'Sign out' }).click();
  await page.getByLabel('Remote password').waitFor();
  const res = await page.evaluate(async (t) => {
    const r = await fetch('/api/v1/tasks', { headers: { Authorization: 'Bearer ' + t } });
    await r.text();
    return r.status;
  }, token);
  assert.equal(res, 401);
});

test('a pairing link signs the device in once and leaves the address', async () => {
  const info = await daemon.api('POST', '/remote/pairing');
  assert.ok(info.pairingToken);
  const link = `${info.urls.find((u) => u.includes('127.0.0.1')) ?? remote + '/'}?pair=${info.pairingToken}`;
  const page = await openPage(browser);
  pages.push(page);
  await page.goto(link);
  await page.getByRole('grid').waitFor();
  assert.equal(new URL(page.url()).search, '');
  assert.equal(await page.evaluate(() => sessionStorage.getItem('dovrik.tokenOrigin')), 'pair');

  const again = await openPage(browser);
  pages.push(again);
  await again.goto(link);
  await again.getByText('This pairing link could not be used').waitFor();
  await again.getByText('invalid, used or expired pairing token').waitFor();
  await again.getByLabel('Remote password').waitFor();
});

test('removing a download from another device keeps the files the local user placed outside the download folders, and says so', async () => {
  const outside = join(daemon.home, 'elsewhere');
  mkdirSync(outside, { recursive: true });
  const task = await daemon.api('POST', '/tasks', { url: files.fileUrl('placed.bin', 4096), dir: outside });
  await daemon.waitTask(task.id, (t) => t.status === 'completed');
  const { path } = await daemon.api('GET', `/tasks/${task.id}`);
  assert.ok(existsSync(path), path);

  const page = await openPage(browser);
  pages.push(page);
  await page.goto(remote + '/');
  await page.getByLabel('Remote password').fill(kPassword);
  await page.getByRole('button', { name: 'Sign in' }).click();
  const row = page.getByRole('row').filter({ hasText: 'placed.bin' });
  await row.getByText('Finished').waitFor();
  await row.getByRole('button', { name: 'More actions for placed.bin' }).click();
  await page.getByRole('menuitem', { name: 'Remove' }).click();
  const dialog = page.getByRole('dialog', { name: 'Remove a download' });
  await dialog.getByLabel('Also delete the downloaded files').check();
  await dialog.getByRole('button', { name: 'Remove' }).click();
  await page
    .getByText('1 download removed; its files lie outside the download folders and were kept: only the computer Dovrik runs on can delete them.')
    .waitFor();
  await row.waitFor({ state: 'detached' });
  await assert.rejects(daemon.api('GET', `/tasks/${task.id}`), (e) => e.status === 404);
  assert.ok(existsSync(path), 'the local user\'s file stays');
  assertNoFaults(page);
});

test('a daemon that stops is shown at once on the other device, which asks for the password once it is back', async () => {
  const page = await openPage(browser);
  await page.goto(remote + '/');
  await page.getByLabel('Remote password').fill(kPassword);
  await page.getByRole('button', { name: 'Sign in' }).click();
  await page.getByRole('grid').waitFor();
  await page.locator('.status-bar').getByText('↓').waitFor();
  await daemon.shutdown();
  const banner = page.getByRole('alert').filter({ hasText: 'Dovrik cannot be reached: what is shown is not up to date.' });
  await banner.waitFor({ timeout: 10_000 });
  assert.equal(await page.locator('.status-bar').getByText('↓').count(), 0, 'no speeds shown as live');
  assert.equal(await page.locator('main[inert]').count(), 1, 'the list takes no action meanwhile');
  await daemon.restart();
  // The new run answers without the sessions of the last one: the page asks for the password.
  await page.getByRole('heading', { name: 'Sign in to Dovrik' }).waitFor({ timeout: 20_000 });
  await page.getByText('Dovrik refused the sign-in of this tab. Sign in again.').waitFor();
  assert.equal(await banner.count(), 0);
  await page.getByLabel('Remote password').fill(kPassword);
  await page.getByRole('button', { name: 'Sign in' }).click();
  await page.getByRole('grid').waitFor();
  await page.locator('.status-bar').getByText('↓').waitFor();
  assert.equal(await page.locator('main[inert]').count(), 0);
  assert.deepEqual(faults(page).errors, []);
});

test('every API answer over the remote listener matches the OpenAPI document', assertAnswersMatch);

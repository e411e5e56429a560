// The remote access page: a pairing link of the remote listener's address, made only when asked
// for and shown with its QR code and time left, signs a second browser in over HTTPS; no code
// without a listener, with the reason; the local token replaced from the page.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { freePort } from './support/daemon.mjs';
import { openPage, axeFindings } from './support/browser.mjs';
import { harness, daemon, browser, withBrowser, assertNoFaults } from './support/harness.mjs';
import { waitFor } from './support/wait.mjs';
import { readFileSync } from 'node:fs';
import { join } from 'node:path';

let port;

harness({
  prepare: async () => (port = await freePort()),
  settings: () => ({ api: { remote: { enabled: true, bindAddress: '127.0.0.1', port } } }),
  ready: () => waitFor(async () => (await daemon.api('GET', '/remote/pairing')).listening, { what: 'the remote listener' }),
});

async function remotePage() {
  const page = await openPage(browser);
  await page.goto(await daemon.launchUrl('&view=remote'));
  await page.getByRole('heading', { name: 'Remote access', level: 1 }).waitFor();
  return page;
}

test('a pairing link made when asked, shown with its QR code, signs a second browser in over the remote listener', async () => {
  const asked = [];
  const page = await openPage(browser);
  page.on('request', (r) => r.url().endsWith('/api/v1/remote/pairing') && asked.push(r.method()));
  await page.goto(await daemon.launchUrl('&view=remote'));
  await page.getByRole('heading', { name: 'Remote access', level: 1 }).waitFor();
  // Opening the page shows the listener and makes no link.
  await page.getByText('Ask for a link when the other device is at hand.', { exact: false }).waitFor();
  assert.equal(await page.getByRole('link', { name: /\?pair=/ }).count(), 0);
  assert.deepEqual(asked, ['GET']);
  await page.getByRole('button', { name: 'New pairing code' }).click();
  const link = page.getByRole('link', { name: `https://127.0.0.1:${port}/` });
  await link.waitFor();
  assert.deepEqual(asked, ['GET', 'POST']);
  const href = await link.getAttribute('href');
  assert.match(href, new RegExp(`^https://127\\.0\\.0\\.1:${port}/\\?pair=.+`));
  await page.getByRole('img', { name: `QR code of ${href}` }).waitFor();
  await page.getByText(/^Expires in (9|10) min/).waitFor();
  const fingerprint = (await daemon.api('GET', '/remote/pairing')).fingerprint;
  assert.ok(fingerprint);
  await page.getByText(fingerprint, { exact: true }).waitFor();

  // A new code replaces the link.
  await page.getByRole('button', { name: 'New pairing code' }).click();
  await waitFor(async () => (await page.getByRole('link', { name: `https://127.0.0.1:${port}/` }).getAttribute('href')) !== href, {
    what: 'a new link',
  });
  const fresh = await page.getByRole('link', { name: `https://127.0.0.1:${port}/` }).getAttribute('href');

  await withBrowser({ ignoreHTTPSErrors: true }, async (other) => {
    const phone = await openPage(other, { viewport: { width: 360, height: 740 } });
    await phone.goto(fresh);
    await phone.getByRole('grid').waitFor();
    assert.equal(new URL(phone.url()).searchParams.get('pair'), null, 'the token leaves the address');
    // The settings the remote listener protects are read only there.
    await phone.goto(`https://127.0.0.1:${port}/settings?section=api`);
    await phone.getByText('You are connected from another device', { exact: false }).waitFor();
    const protectedField = phone.getByLabel('HTTPS port', { exact: true });
    assert.equal(await protectedField.getAttribute('readonly'), '');
    assert.equal(await phone.getByLabel('Allow remote access', { exact: true }).isDisabled(), true);
  });
  assertNoFaults(page);
});

test('with the listener off no code is issued and the page says why; a bad port is refused at its field, named by its label', async () => {
  const page = await remotePage();
  await page.getByText('Ask for a link when the other device is at hand.', { exact: false }).waitFor();
  // Loaded first, the page has the labels of its settings fields all the same.
  const enabled = page.getByLabel('Allow remote access', { exact: true });
  await enabled.uncheck();
  await page.getByText('The remote listener is off.').waitFor();
  await page.getByRole('alert').filter({ hasText: 'No pairing code can be issued while remote access is disabled.' }).waitFor();
  assert.deepEqual((await page.locator('main label').allTextContents()).filter((l) => /^[a-z]+\./.test(l.trim())), []);
  assert.doesNotMatch(await page.locator('main').innerText(), /settings\.(default|useDefault)/);
  assert.equal(await page.getByRole('link', { name: /\?pair=/ }).count(), 0);
  const portField = page.getByLabel('HTTPS port', { exact: true });
  await portField.fill('70000');
  await portField.press('Enter');
  await page.getByRole('alert').filter({ hasText: '“HTTPS port” was not accepted. — It must be between 1 and 65535.' }).waitFor();
  assert.equal(await portField.inputValue(), '70000');
  assert.equal((await daemon.api('GET', '/settings')).api.remote.port, port);
  for (const theme of ['light', 'dark']) {
    await daemon.api('PATCH', '/settings', { general: { theme } });
    await waitFor(async () => (await page.evaluate(() => document.documentElement.dataset.theme)) === theme, { what: theme });
    assert.deepEqual(await axeFindings(page), [], theme);
  }
  await daemon.api('PATCH', '/settings', { general: { theme: 'light' }, api: { remote: { enabled: true } } });
});

test('the local token is replaced from the page and the tab goes on with its session, holding no token', async () => {
  const page = await remotePage();
  const before = daemon.token;
  const session = await page.evaluate(() => localStorage.getItem('dovrik.token'));
  await page.getByRole('button', { name: 'Replace the token' }).click();
  await page.getByRole('button', { name: 'Replace it now' }).click();
  await page.getByRole('status').filter({ hasText: 'The token was replaced.' }).waitFor();
  const status = await fetch(daemon.url + '/api/v1/settings', { headers: { Authorization: 'Bearer ' + before } });
  assert.equal(status.status, 401);
  const token = readFileSync(join(daemon.home, 'config', 'api-token'), 'utf8').trim();
  assert.notEqual(token, before);
  assert.equal(await page.evaluate(() => localStorage.getItem('dovrik.token')), session);
  assert.notEqual(session, token);
  // The tab still works with its session.
  const answer = page.waitForResponse((r) => r.url().endsWith('/api/v1/remote/pairing'));
  await page.getByRole('button', { name: 'New pairing code' }).click();
  assert.equal((await answer).status(), 200);
  assert.equal(await page.getByRole('heading', { name: 'Sign in to Dovrik' }).count(), 0);
});

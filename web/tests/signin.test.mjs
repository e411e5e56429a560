// Signing in: a launch code from the address reaches the list, a refused code asks for the
// token, a refused token brings the sign-in back, and the token stays out of addresses,
// cookies and localStorage.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startDaemon } from './support/daemon.mjs';
import { launchBrowser, openPage, faults, checkAnswers } from './support/browser.mjs';

let daemon;
let browser;
const pages = [];

before(async () => {
  daemon = await startDaemon();
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
  await daemon?.stop();
});

test('a launch code opens the downloads list and leaves the address at once', async () => {
  await daemon.api('POST', '/tasks', { url: 'http://127.0.0.1:1/never', start: false, name: 'first.bin' });
  const page = await openPage(browser);
  pages.push(page);
  const code = await daemon.launchCode();
  await page.goto(`${daemon.url}/#code=${code}&view=downloads`);
  await page.getByRole('grid').getByText('first.bin').waitFor();
  assert.equal(new URL(page.url()).hash, '', 'the code left the address bar');
  const stored = await page.evaluate(() => ({
    token: sessionStorage.getItem('dovrik.token'),
    origin: sessionStorage.getItem('dovrik.tokenOrigin'),
    local: JSON.stringify(localStorage),
    cookie: document.cookie,
    history: history.length,
  }));
  assert.equal(stored.token, daemon.token);
  assert.equal(stored.origin, 'hash');
  assert.ok(!stored.local.includes(daemon.token), 'no token in localStorage');
  assert.equal(stored.cookie, '');
  // The stream is open with the subprotocol, not a query token.
  const ws = await page.evaluate(() => performance.getEntriesByType('resource').map((e) => e.name).filter((n) => n.includes('/events')));
  for (const u of ws) assert.ok(!u.includes('token'), u);
  assert.deepEqual(faults(page), { csp: [], cspConsole: [], errors: [] });
});

test('a refused launch code says so and asks for the token, which then signs in', async () => {
  const page = await openPage(browser);
  pages.push(page);
  const code = await daemon.launchCode();
  await daemon.api('POST', '/auth/launch', { code }, { token: '' }); // used up
  await page.goto(`${daemon.url}/#code=${code}`);
  await page.getByRole('heading', { name: 'Sign in to Dovrik' }).waitFor();
  assert.equal(new URL(page.url()).hash, '');
  await page.getByText('The launch link could not be used').waitFor();
  await page.getByText('unauthorized: invalid, used or expired launch code').waitFor();
  await page.getByLabel('API token').fill('0'.repeat(64));
  await page.getByRole('button', { name: 'Sign in' }).click();
  await page.getByText('Dovrik did not accept the sign-in.').waitFor();
  await page.getByLabel('API token').fill(daemon.token);
  await page.getByRole('button', { name: 'Sign in' }).click();
  await page.getByRole('grid').waitFor();
  assert.equal(await page.evaluate(() => sessionStorage.getItem('dovrik.tokenOrigin')), 'manual');
  assert.deepEqual(faults(page).errors, []);
});

test('a token the daemon stops accepting brings the sign-in back', async () => {
  const page = await openPage(browser);
  pages.push(page);
  await page.goto(await daemon.launchUrl());
  await page.getByRole('grid').waitFor();
  const rotated = await daemon.api('POST', '/token/rotate');
  daemon.token = rotated.token ?? daemon.token;
  await page.getByRole('heading', { name: 'Sign in to Dovrik' }).waitFor();
  assert.equal(await page.evaluate(() => sessionStorage.getItem('dovrik.token')), null);
});

test('every API answer the pages received matches the OpenAPI document', async () => {
  const r = await checkAnswers(pages);
  assert.ok(r.count > 0);
  assert.ok(r.ok, r.failures.join('\n') + r.stderr);
});

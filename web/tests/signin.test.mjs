// Signing in: a launch code from the address reaches the list at the origin of the daemon's run,
// a refused code asks for a new launch (never for the token), the browser holds a session of the
// run and never the API token, shared by its tabs of that origin (a new tab is signed in) and
// kept out of addresses and cookies.
// Another account that stands at the daemon's addresses (before it starts, at [::1], or once it
// stopped) gets nothing of the tab, and a new run serves the pages at a new origin.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { startDaemon, freePort } from './support/daemon.mjs';
import { openPage, faults, checkAnswers } from './support/browser.mjs';
import { harness, daemon, browser, pages, assertNoFaults } from './support/harness.mjs';
import { startStranger, strangerSkip } from './support/stranger.mjs';

const kRunOrigin = /^http:\/\/[0-9a-f]{16}\.localhost:(\d+)$/;

harness();

test('a launch code opens the downloads list and leaves the address at once', async () => {
  await daemon.api('POST', '/tasks', { url: 'http://127.0.0.1:1/never', start: false, name: 'first.bin' });
  const page = await openPage(browser);
  pages.push(page);
  const code = await daemon.launchCode();
  await page.goto(`${daemon.url}/#code=${code}&view=downloads`);
  await page.getByRole('grid').getByText('first.bin').waitFor();
  assert.equal(new URL(page.url()).hash, '', 'the code left the address bar');
  assert.equal(new URL(page.url()).origin, daemon.origin);
  assert.equal(Number(kRunOrigin.exec(daemon.origin)?.[1]), daemon.port, daemon.origin);
  const stored = await page.evaluate(() => ({
    token: localStorage.getItem('dovrik.token'),
    origin: localStorage.getItem('dovrik.tokenOrigin'),
    tab: JSON.stringify(sessionStorage),
    cookie: document.cookie,
  }));
  assert.match(stored.token, /^[0-9a-f]{64}$/);
  assert.notEqual(stored.token, daemon.token, 'the page holds a session of the run, not the API token');
  assert.equal(stored.origin, 'hash');
  assert.ok(!stored.tab.includes(stored.token), 'one copy of the session, shared by the tabs');
  assert.equal(stored.cookie, '');
  // The stream is open with the subprotocol, not a query token.
  const ws = await page.evaluate(() => performance.getEntriesByType('resource').map((e) => e.name).filter((n) => n.includes('/events')));
  for (const u of ws) assert.ok(!u.includes('token'), u);
  assertNoFaults(page);
});

test('a new tab of the signed-in browser is signed in without a launch code', async () => {
  const first = await openPage(browser);
  pages.push(first);
  await first.goto(await daemon.launchUrl());
  await first.getByRole('grid').waitFor();
  const session = await first.evaluate(() => localStorage.getItem('dovrik.token'));
  const tab = await openPage(browser);
  pages.push(tab);
  await tab.goto(`${daemon.origin}/history`);
  await tab.getByRole('heading', { name: 'History', exact: true }).waitFor();
  assert.equal(await tab.getByRole('heading', { name: 'Sign in to Dovrik' }).count(), 0);
  assert.equal(await tab.evaluate(() => localStorage.getItem('dovrik.token')), session);
  // The stream of the new tab is open: a task added now shows in its list.
  await tab.goto(`${daemon.origin}/`);
  await daemon.api('POST', '/tasks', { url: 'http://127.0.0.1:1/tab', start: false, name: 'second-tab.bin' });
  await tab.getByRole('grid').getByText('second-tab.bin').waitFor();
  assert.deepEqual(faults(tab).errors, []);
});

test('a refused launch code says so and asks for a new launch, never for the token', async () => {
  const page = await openPage(browser);
  pages.push(page);
  const code = await daemon.launchCode();
  await daemon.api('POST', '/auth/launch', { code }, { token: '' }); // used up
  // A bookmark of the address: led to the run's origin, the code carried along.
  await page.goto(`${daemon.url}/#code=${code}`);
  await page.getByRole('heading', { name: 'Sign in to Dovrik' }).waitFor();
  assert.equal(new URL(page.url()).origin, daemon.origin);
  assert.equal(new URL(page.url()).hash, '');
  await page.getByText('The launch link could not be used').waitFor();
  await page.getByText('invalid, used or expired launch code').waitFor();
  await page.getByText('Open Dovrik with “dovrik open”', { exact: false }).waitFor();
  assert.equal(await page.locator('input').count(), 0, 'nothing to paste a token into');
  assert.deepEqual(faults(page).errors, []);
});

test('replacing the API token leaves the tab signed in: its session is no token', async () => {
  const page = await openPage(browser);
  pages.push(page);
  await page.goto(await daemon.launchUrl());
  await page.getByRole('grid').waitFor();
  const session = await page.evaluate(() => localStorage.getItem('dovrik.token'));
  const rotated = await daemon.api('POST', '/token/rotate');
  daemon.token = rotated.token ?? daemon.token;
  // The stream stays open: a task added now shows.
  await daemon.api('POST', '/tasks', { url: 'http://127.0.0.1:1/after', start: false, name: 'after-rotation.bin' });
  await page.getByRole('grid').getByText('after-rotation.bin').waitFor();
  assert.equal(await page.getByRole('heading', { name: 'Sign in to Dovrik' }).count(), 0);
  assert.equal(await page.evaluate(() => localStorage.getItem('dovrik.token')), session);
  assert.notEqual(session, daemon.token);
});

test('every API answer the pages received matches the OpenAPI document', async () => {
  const r = await checkAnswers(pages);
  assert.ok(r.count > 0);
  assert.ok(r.ok, r.failures.join('\n') + r.stderr);
});

test('another account at the addresses gets nothing of the tab, before the start, at [::1] or once the daemon is gone', { skip: strangerSkip() }, async () => {
  // It holds [::1] at the port the daemon is to take: the daemon moves to a port whose two
  // loopback addresses it holds, where a browser finds it whichever it takes for the name.
  const wanted = await freePort();
  const early = await startStranger(wanted, ['::1']);
  const own = await startDaemon({ port: wanted });
  let late = null;
  try {
    assert.notEqual(own.port, wanted, 'the daemon left the port whose [::1] is taken');
    for (const host of ['127.0.0.1', '[::1]']) {
      assert.equal((await fetch(`http://${host}:${own.port}/api/v1/health`)).status, 200, host);
    }
    const page = await openPage(browser);
    await page.goto(await own.launchUrl());
    await page.getByRole('grid').waitFor();
    const session = await page.evaluate(() => localStorage.getItem('dovrik.token'));
    const first = own.origin;

    // The daemon stops (an update, a restart) and the other account takes both addresses.
    await own.shutdown();
    late = await startStranger(own.port, ['127.0.0.1', '::1']);
    await page.getByRole('heading', { name: 'Sign in to Dovrik' }).waitFor();
    await page.getByText('Dovrik stopped or restarted').waitFor();
    // A tab restored later opens the stranger's page at that origin: nothing is left for it.
    await page.reload();
    await page.getByRole('heading', { name: 'Not Dovrik' }).waitFor();
    assert.deepEqual(await page.evaluate(() => [localStorage.getItem('dovrik.token'), sessionStorage.getItem('dovrik.token')]), [null, null]);
    const heard = [...early.received(), ...late.received()];
    assert.ok(heard.length > 0, 'the browser reached the stranger');
    for (const head of heard) {
      for (const secret of [session, own.token]) assert.ok(!head.includes(secret), head);
      assert.ok(!/authorization|bearer\./i.test(head), head);
    }
    await late.stop();
    late = null;

    // The next run serves its pages at another origin; the bookmark of the address leads there.
    await own.restart();
    const next = await openPage(browser);
    await next.goto(`${own.url}/`);
    await next.getByRole('heading', { name: 'Sign in to Dovrik' }).waitFor();
    const origin = new URL(next.url()).origin;
    assert.match(origin, kRunOrigin);
    assert.notEqual(origin, first);
    assert.equal(origin, (await own.launch()).origin);
  } finally {
    await late?.stop();
    await early.stop();
    await own.stop();
  }
});

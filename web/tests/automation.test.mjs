// The automation page: a pending power action shown and cancelled, rules tested against a
// link, a schedule run now and one removed in the settings, the watched folders, an allowed
// command's test run; French at 360 px; axe-core finds nothing serious in either theme.
//
// No power action of the computer can run here: the only one armed is "quit" (the daemon
// stops), with a countdown of an hour that the test cancels.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { axeFindings } from './support/browser.mjs';
import { harness, daemon, files, browser, signedIn, withBrowser, assertNoFaults, assertAnswersMatch } from './support/harness.mjs';
import { waitFor } from './support/wait.mjs';
import { axeInBothThemes, assertFitsWidth } from './support/looks.mjs';

let inbox;
const kRuleName = '<b>Archives</b>';

harness({
  files: true,
  prepare: async () => (inbox = mkdtempSync(join(tmpdir(), 'dovrik-web-inbox-'))),
  settings: () => ({
    automation: {
      power: { allow: true, afterAllComplete: 'quit', countdownSec: 3600 },
      schedules: [
        { id: 'night', name: 'Night pause', enabled: false, type: 'daily', time: '03:00', action: 'pauseAll' },
        { id: 'later', name: 'Later', enabled: false, type: 'daily', time: '04:00', action: 'resumeAll' },
      ],
      folderWatch: [{ id: 'inbox', path: inbox, enabled: true }],
      allowedCommands: [{ id: 'hello', name: 'Say hello', path: '/bin/echo', args: ['hello from', '{name}'] }],
    },
    organize: {
      rules: [{ id: 'zips', name: kRuleName, enabled: true, match: { extensions: ['zip'] }, actions: { category: 'compressed', tags: ['archive'] } }],
    },
  }),
  cleanUp: async () => inbox && rmSync(inbox, { recursive: true, force: true }),
});

const open = (on = browser, opts) => signedIn('&view=automation', { on, heading: true, ...opts });

test('a power action pending after the downloads is shown with its time left and cancelled', async () => {
  const page = await open();
  await page.getByTestId('power').filter({ hasText: 'No power action is pending.' }).waitFor();
  // A finished download with nothing else to do starts the countdown; the page hears of it.
  const t = await daemon.api('POST', '/tasks', { url: files.fileUrl('last.bin', 1000) });
  await daemon.waitTask(t.id, (x) => x.status === 'completed');
  await page.getByTestId('power').filter({ hasText: 'Dovrik quits in' }).waitFor();
  assert.equal((await daemon.api('GET', '/automation/power')).pending, true);
  await page.getByRole('button', { name: 'Cancel the power action' }).click();
  await page.getByRole('status').filter({ hasText: 'The power action was cancelled.' }).waitFor();
  await page.getByTestId('power').filter({ hasText: 'No power action is pending.' }).waitFor();
  assert.equal((await daemon.api('GET', '/automation/power')).pending, false);
  assertNoFaults(page);
});

test('the rules are tested against a link; a blank link is refused at the form', async () => {
  const page = await open();
  await page.getByLabel('Link', { exact: true }).fill('https://example.org/files/bundle.zip');
  await page.getByRole('button', { name: 'Test', exact: true }).click();
  await page.getByTestId('matched').filter({ hasText: 'Rules that match, in order: zips' }).waitFor();
  await page.getByRole('definition').filter({ hasText: 'archive' }).waitFor();
  await page.getByLabel('Link', { exact: true }).fill('https://example.org/page.html');
  await page.getByRole('button', { name: 'Test', exact: true }).click();
  await page.getByTestId('matched').filter({ hasText: 'No rule matches this link.' }).waitFor();
  await page.getByLabel('Link', { exact: true }).fill('   ');
  await page.getByRole('button', { name: 'Test', exact: true }).click();
  const alert = page.getByRole('alert').filter({ hasText: 'Something in the request is not valid.' });
  await alert.waitFor();
  // The daemon's reason stands beside the sentence; the member name it refused does not.
  assert.equal(await alert.innerText(), 'Something in the request is not valid. — A URL is required.');
});

test('a schedule runs now, and one removed in the settings leaves the list at once', async () => {
  const page = await open();
  await page.getByRole('cell', { name: 'Night pause (off)' }).waitFor();
  await page.getByRole('button', { name: 'Run now: Night pause' }).click();
  await page.getByRole('status').filter({ hasText: 'Night pause was run.' }).waitFor();
  const row = page.getByRole('row').filter({ hasText: 'Night pause' });
  await waitFor(async () => !(await row.innerText()).includes('Never'), { what: 'the last run shown' });

  await page.getByRole('button', { name: 'Run now: Later' }).waitFor();
  const s = await daemon.api('GET', '/settings');
  await daemon.api('PATCH', '/settings', { automation: { schedules: s.automation.schedules.filter((x) => x.id !== 'later') } });
  await page.getByRole('button', { name: 'Run now: Later' }).waitFor({ state: 'detached' });
  await page.getByRole('cell', { name: 'Night pause (off)' }).waitFor();
});

test('the watched folders are listed, and an allowed command runs as a test with its output', async () => {
  const page = await open();
  await page.getByRole('row').filter({ hasText: 'dovrik-web-inbox' }).filter({ hasText: 'Watched' }).waitFor();
  await page.getByRole('button', { name: 'Test Say hello' }).click();
  await page.getByText('Ended with the code 0.').waitFor();
  assert.match(await page.locator('pre').innerText(), /hello from/);
});

test('axe-core finds nothing serious or critical on the automation page in either theme', async () => {
  const page = await open();
  await page.getByLabel('Link', { exact: true }).fill('https://example.org/a.zip');
  await page.getByRole('button', { name: 'Test', exact: true }).click();
  await page.getByTestId('matched').waitFor();
  // The rule's name is the user's text: it stays text.
  assert.equal(await page.locator('main b').count(), 0);
  await axeInBothThemes(daemon, page);
});

test('in French on a 360 px screen the page reads in French and needs no sideways scrolling', async () => {
  await withBrowser({ locale: 'fr-FR' }, async (fr) => {
    const page = await open(fr, { viewport: { width: 360, height: 740 } });
    await page.getByRole('heading', { name: 'Automatisation', level: 1 }).waitFor();
    await page.getByRole('cell', { name: 'Night pause (désactivée)' }).waitFor();
    await assertFitsWidth(page);
    assert.deepEqual(await axeFindings(page), []);
  });
});

test('every answer the automation page received matches the API document', assertAnswersMatch);

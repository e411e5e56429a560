// The plug-ins page: a plug-in put in the folder appears after a rescan, is granted what it asks
// for, turned on and off, and shows its log; one whose manifest is invalid says why at its card.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync, copyFileSync, writeFileSync } from 'node:fs';
import { join, dirname } from 'node:path';
import { fileURLToPath } from 'node:url';
import { harness, daemon, browser } from './support/harness.mjs';
import { waitFor } from './support/wait.mjs';
import { openTool, fitsPhone, assertNoFaults, assertAnswersMatch } from './tool-pages.mjs';
import { axeInBothThemes } from './support/looks.mjs';

const repo = join(dirname(fileURLToPath(import.meta.url)), '..', '..');

function addPlugin(id, manifest) {
  const dir = join(daemon.home, 'data', 'plugins', id);
  mkdirSync(dir, { recursive: true });
  copyFileSync(join(repo, 'src', 'plugin', 'testdata', 'echo_plugin.js'), join(dir, 'main.js'));
  writeFileSync(join(dir, 'plugin.json'), JSON.stringify({ id, entry: 'main.js', interpreter: 'node', ...manifest }));
}

harness();

test('a new plug-in is found by a rescan, granted its permissions, turned on and off, with its log', async () => {
  const page = await openTool(browser, daemon, 'plugins', 'Plug-ins');
  await page.getByText('No plug-in is installed.').waitFor();
  addPlugin('echo', { name: 'Echo <b>plug-in</b>', version: '1.0.0', description: 'Answers what it is asked.', permissions: ['notify', 'resolve'] });
  await page.getByRole('button', { name: 'Look for plug-ins again' }).click();
  const card = page.getByRole('article', { name: 'Echo <b>plug-in</b> 1.0.0' });
  await card.waitFor();
  assert.equal(await card.locator('b').count(), 0, 'the name is text');
  await card.getByText('Off', { exact: true }).waitFor();
  await axeInBothThemes(daemon, page);
  await card.getByLabel('notify').check();
  await card.getByRole('button', { name: 'Grant the ticked permissions' }).click();
  await page.getByRole('status').filter({ hasText: 'The permissions of Echo <b>plug-in</b> were saved.' }).waitFor();
  assert.deepEqual((await daemon.api('GET', '/plugins'))[0].granted, ['notify']);
  await card.getByRole('button', { name: 'Turn on' }).click();
  await waitFor(async () => (await daemon.api('GET', '/plugins'))[0].enabled, { what: 'the plug-in enabled' });
  await card.getByRole('button', { name: 'Turn off' }).waitFor();
  await card.getByRole('button', { name: 'Log' }).click();
  await waitFor(async () => (await card.getByText('The log is empty.').count()) + (await card.locator('pre').count()) > 0, { what: 'the log shown' });
  await card.getByRole('button', { name: 'Turn off' }).click();
  await card.getByRole('button', { name: 'Turn on' }).waitFor();
  assert.equal((await daemon.api('GET', '/plugins'))[0].enabled, false);
  assertNoFaults(page);
});

test('turning on a plug-in whose manifest is invalid says why at its card', async () => {
  addPlugin('broken', { name: 'Broken', version: '1' });
  const page = await openTool(browser, daemon, 'plugins', 'Plug-ins');
  await page.getByRole('button', { name: 'Look for plug-ins again' }).click();
  const card = page.getByRole('article', { name: 'Broken 1' });
  await card.getByRole('button', { name: 'Turn on' }).click();
  const alert = card.getByRole('alert');
  await alert.waitFor();
  assert.match(await alert.innerText(), /not a semantic version/);
});

test('the page fits a 360 px screen', async () => {
  await fitsPhone(browser, daemon, 'plugins', 'Plug-ins');
});

test('every API answer the page received matches the OpenAPI document', assertAnswersMatch);

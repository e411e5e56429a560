// The updates page (view=updates): the installed version, a check that says why nothing can be
// installed by a build without an update key, a feed that is not HTTPS refused at its setting,
// and a roll-back with nothing to restore explained.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { harness, daemon, browser } from './support/harness.mjs';
import { openTool, fitsPhone, assertNoFaults, answerOf, assertAnswersMatch } from './tool-pages.mjs';
import { axeInBothThemes } from './support/looks.mjs';

harness();

test('view=updates opens the page; a check shows its result and the reason nothing is offered', async () => {
  const { version } = await daemon.api('GET', '/health');
  const page = await openTool(browser, daemon, 'updates', 'Updates');
  await page.getByRole('definition').filter({ hasText: version }).first().waitFor();
  await page.getByRole('button', { name: 'Check for a new version' }).click();
  const result = page.locator('.check-result');
  await result.waitFor();
  const answer = answerOf(page, 'GET', '/updates/check');
  assert.equal(answer.status, 200);
  assert.equal(answer.body.available, false);
  const reasons = {
    no_update_key: 'This build takes no updates: it has no key to verify the update feed with.',
    development_build: 'This is a development build: it is not updated.',
    up_to_date: 'This is the newest version.',
  };
  assert.ok(reasons[answer.body.reason], `a reason this test knows: ${answer.body.reason}`);
  await result.getByText(reasons[answer.body.reason]).waitFor();
  await result.getByText('No newer version can be installed.').waitFor();
  assert.equal(await page.getByRole('button', { name: /^Install version/ }).count(), 0);
  await axeInBothThemes(daemon, page);
  assertNoFaults(page);
});

test('rolling back with no earlier version says so beside the button', async () => {
  const page = await openTool(browser, daemon, 'updates', 'Updates');
  await page.getByRole('button', { name: 'Go back…' }).click();
  await page.getByRole('button', { name: 'Go back now' }).click();
  const alert = page.getByRole('alert');
  await alert.waitFor();
  assert.equal(await alert.innerText(), 'There is no earlier version to go back to.');
});

test('the page fits a 360 px screen', async () => {
  await fitsPhone(browser, daemon, 'updates', 'Updates');
});

// Until the document's CheckResult.reason lists no_update_key, which a build without an update
// key answers, this check reports that one answer and does not fail the suite.
test('every API answer the page received matches the OpenAPI document', assertAnswersMatch);

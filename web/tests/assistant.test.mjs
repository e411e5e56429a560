// The assistant page: a search in plain words lists the downloads it finds (also from `q` in the
// page's address), a sentence becomes a rule that is added to the settings, and without a provider the
// chat says why it cannot answer.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { harness, daemon, files, browser } from './support/harness.mjs';
import { openTool, fitsPhone, assertNoFaults, assertAnswersMatch } from './tool-pages.mjs';
import { axeInBothThemes } from './support/looks.mjs';

let failed;

harness({
  files: true,
  async ready() {
    failed = await daemon.api('POST', '/tasks', { url: files.url + '/missing/lost.zip' });
    await daemon.waitTask(failed.id, (t) => t.status === 'failed');
    await daemon.api('POST', '/tasks', { url: files.fileUrl('kept.bin', 10), start: false });
  },
});

test('a search in plain words lists what it understood and the downloads it found, which open their page', async () => {
  const page = await openTool(browser, daemon, 'assistant', 'Assistant');
  await page.getByLabel('What are you looking for?').fill('failed downloads');
  await page.getByLabel('What are you looking for?').press('Enter');
  await page.getByText('1 download found.').waitFor();
  await page.locator('.search-explanation').filter({ hasText: 'failed' }).waitFor();
  assert.deepEqual(await page.locator('.search-results a').allInnerTexts(), ['lost.zip']);
  await axeInBothThemes(daemon, page);
  await page.getByRole('link', { name: 'lost.zip' }).click();
  await page.waitForURL(new RegExp(`/task/${failed.id}$`));
  assertNoFaults(page);
});

test('q in the address starts the search', async () => {
  const page = await openTool(browser, daemon, 'assistant', 'Assistant');
  await page.goto(daemon.url + '/assistant?q=' + encodeURIComponent('failed downloads'));
  await page.getByText('1 download found.').waitFor();
  assert.equal(await page.getByLabel('What are you looking for?').inputValue(), 'failed downloads');
});

test('a sentence becomes a rule, added to the rules for new downloads', async () => {
  const page = await openTool(browser, daemon, 'assistant', 'Assistant');
  await page.getByLabel('Describe the rule').fill('put pdf files in Papers');
  await page.getByRole('button', { name: 'Make the rule' }).click();
  await page.locator('.made-rule').getByText('.pdf').first().waitFor();
  await page.getByRole('button', { name: 'Add this rule' }).click();
  await page.getByRole('status').filter({ hasText: 'was added to the rules for new downloads' }).waitFor();
  const rules = (await daemon.api('GET', '/settings')).organize.rules;
  assert.equal(rules.length, 1);
  assert.deepEqual(rules[0].match.extensions, ['pdf']);
  assert.match(rules[0].actions.dir, /Papers$/);
});

test('without a provider the chat says why it cannot answer; an empty sentence cannot be sent', async () => {
  const page = await openTool(browser, daemon, 'assistant', 'Assistant');
  await page.locator('.chat-off').filter({ hasText: 'no provider is chosen.' }).waitFor();
  assert.equal(await page.getByLabel('Your question').count(), 0);
  assert.equal(await page.getByRole('button', { name: 'Make the rule' }).isDisabled(), true);
});

test('the page fits a 360 px screen', async () => {
  await fitsPhone(browser, daemon, 'assistant', 'Assistant');
});

test('every API answer the page received matches the OpenAPI document', assertAnswersMatch);

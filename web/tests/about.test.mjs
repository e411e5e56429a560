// The about page: the running version and commit, the API document saved with the token (a
// plain link would be refused without it), the health answer, in English and in French.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync, mkdtempSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { harness, daemon, browser, withBrowser } from './support/harness.mjs';
import { openTool, fitsPhone, assertNoFaults, assertAnswersMatch } from './tool-pages.mjs';
import { axeInBothThemes } from './support/looks.mjs';

harness();

test('the about page shows the version and commit, saves the API document and links the health answer', async () => {
  const info = await daemon.api('GET', '/info');
  const page = await openTool(browser, daemon, 'about', 'About Dovrik');
  await page.locator('.about-version').filter({ hasText: info.version }).waitFor();
  assert.equal(await page.locator('.about-commit').innerText(), info.commit);
  await page.locator('.about-health').waitFor();
  assert.equal(await page.getByRole('link', { name: 'Health' }).getAttribute('href'), '/api/v1/health');
  const [download] = await Promise.all([page.waitForEvent('download'), page.getByRole('link', { name: 'The API document (OpenAPI)' }).click()]);
  const path = join(mkdtempSync(join(tmpdir(), 'dovrik-about-')), 'openapi.yaml');
  await download.saveAs(path);
  assert.match(readFileSync(path, 'utf8'), /^openapi: 3\.1/m);
  await page.getByRole('status').filter({ hasText: `Saved as ${download.suggestedFilename()}.` }).waitFor();
  await axeInBothThemes(daemon, page);
  assertNoFaults(page);
});

test('in French the page speaks French', async () => {
  await withBrowser({ locale: 'fr-FR' }, async (fr) => {
    const page = await openTool(fr, daemon, 'about', 'À propos de Dovrik');
    await page.getByText('Dovrik répond.').waitFor();
    await page.getByRole('link', { name: 'Le document de l’API (OpenAPI)' }).waitFor();
  });
});

test('the page fits a 360 px screen', async () => {
  await fitsPhone(browser, daemon, 'about', 'About Dovrik');
});

test('every API answer the page received matches the OpenAPI document', assertAnswersMatch);

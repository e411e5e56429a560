// The files page: a trashed download restored to where it was, a restore that finds the entry
// gone saying so at its row, a rename that stays in its folder, a move refused at its form, a
// secure deletion, where a link would land, and the temporary folders listed; French at 360 px;
// axe-core finds nothing serious in either theme.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { axeFindings } from './support/browser.mjs';
import { harness, daemon, files, browser, signedIn, withBrowser, assertNoFaults, assertAnswersMatch } from './support/harness.mjs';
import { waitFor } from './support/wait.mjs';
import { axeInBothThemes, assertFitsWidth } from './support/looks.mjs';

harness({ files: true });

async function finished(name) {
  const t = await daemon.api('POST', '/tasks', { url: files.fileUrl(name, 2000) });
  return daemon.waitTask(t.id, (x) => x.status === 'completed');
}
async function trashed(name) {
  const t = await finished(name);
  await daemon.api('DELETE', `/tasks/${t.id}?deleteFiles=1&trash=1`);
  const items = await daemon.api('GET', '/trash');
  const item = items.find((i) => i.name === name);
  assert.ok(item, `${name} in the trash`);
  return item;
}
const open = (on = browser, opts) => signedIn('&view=files', { on, heading: true, ...opts });

test('a file in the trash is restored to where it was', async () => {
  const item = await trashed('keep.bin');
  assert.ok(!existsSync(item.originalPath));
  const page = await open();
  await page.getByRole('cell', { name: 'keep.bin', exact: true }).waitFor();
  await page.getByRole('button', { name: 'Restore keep.bin' }).click();
  await page.getByRole('status').filter({ hasText: 'keep.bin was put back where it was.' }).waitFor();
  await page.getByText('The trash is empty.').waitFor();
  assert.ok(existsSync(item.originalPath), 'the file is back');
  assertNoFaults(page);
});

test('a trash entry gone meanwhile says so at its row, and emptying removes the rest', async () => {
  const gone = await trashed('gone.bin');
  await trashed('other.bin');
  const page = await open();
  await page.getByRole('cell', { name: 'gone.bin', exact: true }).waitFor();
  await daemon.api('DELETE', `/trash/${gone.id}`);
  await page.getByRole('button', { name: 'Restore gone.bin' }).click();
  const row = page.getByRole('row').filter({ hasText: 'gone.bin' });
  await row.getByRole('alert').filter({ hasText: 'That item no longer exists.' }).waitFor();
  await page.getByRole('button', { name: 'Empty the trash' }).click();
  await page.getByRole('button', { name: 'Delete them' }).click();
  await page.getByRole('status').filter({ hasText: /file(s)? deleted/ }).waitFor();
  await page.getByText('The trash is empty.').waitFor();
  assert.deepEqual(await daemon.api('GET', '/trash'), []);
});

test('a rename keeps the file in its folder; a move to a relative folder is refused at the form', async () => {
  const t = await finished('before.bin');
  const page = await open();
  await page.getByLabel('Download', { exact: true }).first().selectOption({ label: 'before.bin' });
  await page.getByLabel('New name').fill('../after.bin');
  await page.getByRole('button', { name: 'Rename', exact: true }).click();
  const form = page.getByRole('group', { name: 'Rename a file' });
  await form.getByRole('status').filter({ hasText: 'The file is now named after.bin.' }).waitFor();
  const renamed = await daemon.api('GET', `/tasks/${t.id}`);
  assert.equal(renamed.path, join(dirname(t.path), 'after.bin'));
  assert.ok(existsSync(renamed.path));

  const move = page.getByRole('group', { name: 'Move files' });
  await move.getByLabel('after.bin').check();
  await move.getByLabel('Folder to move them to').fill('relative/folder');
  await move.getByRole('button', { name: 'Move 1 download' }).click();
  await move.getByRole('alert').filter({ hasText: 'Something in the request is not valid.' }).waitFor();
  assert.match(await move.getByRole('alert').innerText(), /absolute/);
  assert.equal((await daemon.api('GET', `/tasks/${t.id}`)).path, renamed.path);
});

test('secure deletion asks first, then removes the file and moves the download to the history', async () => {
  const t = await finished('secret.bin');
  const page = await open();
  const group = page.getByRole('group', { name: 'Delete securely' });
  await group.getByLabel('Download').selectOption({ label: 'secret.bin' });
  await group.getByRole('button', { name: 'Delete securely…' }).click();
  assert.ok(existsSync(t.path), 'nothing is deleted before the confirmation');
  await group.getByRole('button', { name: 'Overwrite and delete' }).click();
  await page.getByRole('status').filter({ hasText: 'The files of secret.bin were overwritten and deleted.' }).waitFor();
  assert.ok(!existsSync(t.path));
  // It leaves the list and stays in the history.
  assert.equal((await daemon.api('GET', `/tasks/${t.id}`)).archived, true);
});

test('the preview says where a link lands, and the temporary folders are listed before anything is removed', async () => {
  const page = await open();
  await page.getByLabel('Link', { exact: true }).fill('https://example.org/papers/report.pdf');
  await page.getByRole('button', { name: 'Show where it goes' }).click();
  const preview = page.getByTestId('preview');
  await preview.waitFor();
  assert.match(await preview.innerText(), /report\.pdf[\s\S]*documents/);
  await page.getByRole('button', { name: 'Look for them' }).click();
  await page.getByRole('status').filter({ hasText: '0 folders found' }).waitFor();
});

test('axe-core finds nothing serious or critical on the files page with the trash filled, in either theme', async () => {
  await trashed('axe.bin');
  const page = await open();
  await page.getByRole('cell', { name: 'axe.bin', exact: true }).waitFor();
  await axeInBothThemes(daemon, page);
});

test('in French on a 360 px screen the page reads in French and needs no sideways scrolling', async () => {
  await withBrowser({ locale: 'fr-FR' }, async (fr) => {
    const page = await open(fr, { viewport: { width: 360, height: 740 } });
    await page.getByRole('heading', { name: 'Fichiers', level: 1 }).waitFor();
    await page.getByRole('cell', { name: 'axe.bin', exact: true }).waitFor();
    await assertFitsWidth(page);
    assert.deepEqual(await axeFindings(page), []);
  });
});

test('every answer the files page received matches the API document', assertAnswersMatch);

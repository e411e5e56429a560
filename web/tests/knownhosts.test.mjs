// The SFTP host keys page against a real sshd on loopback: a download stopped by the server's
// unknown key shows its fingerprint; only the fingerprint typed back identical can be trusted,
// after which the download goes through. Trusting by host reports the daemon's reason.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync, existsSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { harness, daemon, browser } from './support/harness.mjs';
import { startSshd } from './support/sshd.mjs';
import { openTool, fitsPhone, assertNoFaults, assertAnswersMatch } from './tool-pages.mjs';
import { axeInBothThemes } from './support/looks.mjs';

let sshd;
let port;
let user;
let dir;

harness({
  async prepare() {
    sshd = await startSshd();
    ({ port, user, dir } = sshd);
    writeFileSync(join(dir, 'f.bin'), 'hello');
  },
  ready: () => daemon.api('POST', '/credentials', sshd.credential),
  cleanUp: () => sshd?.close(),
});

test('a download stopped by an unknown host key is trusted once its fingerprint is typed back, and then goes through', async () => {
  const { fingerprint } = sshd;
  const task = await daemon.api('POST', '/tasks', { url: `sftp://${user}@127.0.0.1:${port}${join(dir, 'f.bin')}` });
  await daemon.waitTask(task.id, (t) => t.status === 'failed');
  const page = await openTool(browser, daemon, 'knownhosts', 'SFTP host keys');
  const card = page.getByRole('article', { name: `[127.0.0.1]:${port}` });
  await card.getByText("This server's key is not known yet.").waitFor();
  assert.equal(await card.locator('.fingerprint').innerText(), fingerprint);
  await axeInBothThemes(daemon, page);
  const typed = card.getByLabel("The fingerprint the server's owner gave you");
  await typed.fill(fingerprint.slice(0, -3) + 'AAA');
  await card.getByText('The fingerprints differ: do not trust this key.').waitFor();
  assert.equal(await card.getByRole('button', { name: /^Trust this key/ }).isDisabled(), true);
  await typed.fill(fingerprint);
  await card.getByText('The fingerprints are the same.').waitFor();
  await card.getByRole('button', { name: /^Trust this key/ }).click();
  await card.getByRole('status').filter({ hasText: `The key ${fingerprint} of [127.0.0.1]:${port} is trusted.` }).waitFor();
  assert.ok(readFileSync(join(daemon.home, 'data', 'known_hosts'), 'utf8').includes(`[127.0.0.1]:${port}`));
  assert.equal(existsSync(join(process.env.HOME, '.ssh', 'known_hosts')), false, 'the user’s own file is never written');
  await card.getByRole('button', { name: /^Try the download again/ }).click();
  await daemon.waitTask(task.id, (t) => t.status === 'completed');
  assertNoFaults(page);
});

test('the trusted keys are listed with their fingerprints, and one is forgotten only once the dialog confirms it', async () => {
  const { fingerprint } = sshd;
  const host = `[127.0.0.1]:${port}`;
  const page = await openTool(browser, daemon, 'knownhosts', 'SFTP host keys');
  const table = page.getByRole('table', { name: 'Trusted keys' });
  const row = table.getByRole('row').filter({ hasText: host });
  await row.waitFor();
  assert.deepEqual((await row.getByRole('cell').allInnerTexts()).slice(0, 3), [host, 'ssh-ed25519', fingerprint]);

  await row.getByRole('button', { name: `Forget ${host}` }).click();
  const dialog = page.getByRole('dialog', { name: 'Forget this key?' });
  await dialog.getByText(`Dovrik will no longer trust the key ${fingerprint} of ${host}`).waitFor();
  await axeInBothThemes(daemon, page);
  await dialog.getByRole('button', { name: 'Cancel' }).click();
  await dialog.waitFor({ state: 'detached' });
  assert.ok(readFileSync(join(daemon.home, 'data', 'known_hosts'), 'utf8').includes(host), 'cancel forgets nothing');

  await row.getByRole('button', { name: `Forget ${host}` }).click();
  await dialog.getByRole('button', { name: 'Forget the key' }).click();
  await page.getByRole('status').filter({ hasText: `The key of ${host} is forgotten.` }).waitFor();
  await page.getByText('No key has been trusted here yet.').waitFor();
  assert.equal(readFileSync(join(daemon.home, 'data', 'known_hosts'), 'utf8').includes(host), false);
  const again = await daemon.api('POST', '/tasks', { url: `sftp://${user}@127.0.0.1:${port}${join(dir, 'f.bin')}?again` });
  const failed = await daemon.waitTask(again.id, (t) => t.status === 'failed');
  assert.equal(failed.meta.hostKeyStatus, 'unknown');
  assertNoFaults(page);
});

test('forgetting a key someone else already removed says so at the list', async () => {
  await daemon.api('POST', '/sftp/known-hosts', { host: 'gone.example:2200', key: sshd.hostKey });
  const page = await openTool(browser, daemon, 'knownhosts', 'SFTP host keys');
  const row = page.getByRole('table', { name: 'Trusted keys' }).getByRole('row').filter({ hasText: '[gone.example]:2200' });
  await row.waitFor();
  await daemon.api('DELETE', '/sftp/known-hosts?host=' + encodeURIComponent('[gone.example]:2200'));
  await row.getByRole('button', { name: /^Forget/ }).click();
  await page.getByRole('dialog').getByRole('button', { name: 'Forget the key' }).click();
  const alert = page.getByRole('alert');
  await alert.waitFor();
  assert.equal(await alert.innerText(), 'That item no longer exists. — not found: no key is recorded for [gone.example]:2200');
  await row.waitFor({ state: 'detached' });
  assertNoFaults(page);
});

test('trusting by host reports why a key cannot be recorded, beside the form', async () => {
  const page = await openTool(browser, daemon, 'knownhosts', 'SFTP host keys');
  await page.getByLabel('Server', { exact: true }).fill(`127.0.0.1:${port}`);
  await page.getByLabel('Key: a SHA256 fingerprint or a public key line').fill('not a key');
  await page.getByRole('button', { name: 'Trust the key' }).click();
  const alert = page.locator('form').getByRole('alert');
  await alert.waitFor();
  assert.match(await alert.innerText(), /^The server or the key is not valid\. — .*expected an SSH public key or a SHA256 fingerprint/);
});

test('the page fits a 360 px screen', async () => {
  await fitsPhone(browser, daemon, 'knownhosts', 'SFTP host keys');
});

test('every API answer the page received matches the OpenAPI document', assertAnswersMatch);

// The add dialog's looks into a link before adding it, against the real daemon: an SFTP folder
// (a real sshd on loopback) is listed and files picked from it, a subfolder opened, a missing
// folder reported; a media page's formats are read (a local HLS playlist), and a page without
// media reported. Both in the dialog, at the link, with axe finding nothing serious.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync, writeFileSync } from 'node:fs';
import { createServer } from 'node:http';
import { join } from 'node:path';
import { harness, daemon, signedIn, assertNoFaults, assertAnswersMatch } from './support/harness.mjs';
import { axeInBothThemes, assertFitsWidth } from './support/looks.mjs';
import { startSshd } from './support/sshd.mjs';

let sshd;
let site;

// An SFTP folder to list and a page with a media playlist, looked into before the daemon starts.
async function serveLinks() {
  sshd = await startSshd();
  mkdirSync(join(sshd.dir, 'pub', 'more'), { recursive: true });
  writeFileSync(join(sshd.dir, 'pub', 'a.bin'), 'a'.repeat(2048));
  writeFileSync(join(sshd.dir, 'pub', 'b.txt'), 'b');
  writeFileSync(join(sshd.dir, 'pub', 'more', 'c.bin'), 'c');
  site = createServer((req, res) => {
    if (req.url === '/show.m3u8') {
      res.writeHead(200, { 'Content-Type': 'application/vnd.apple.mpegurl' });
      res.end('#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=800000,RESOLUTION=640x360\nlow.m3u8\n#EXT-X-STREAM-INF:BANDWIDTH=2000000,RESOLUTION=1280x720\nhigh.m3u8\n');
      return;
    }
    res.writeHead(404).end();
  });
  await new Promise((r) => site.listen(0, '127.0.0.1', r));
}

harness({
  prepare: serveLinks,
  async ready() {
    await daemon.api('POST', '/credentials', sshd.credential);
    await daemon.api('POST', '/sftp/known-hosts', { host: `127.0.0.1:${sshd.port}`, key: sshd.hostKey });
  },
  cleanUp() {
    site?.close();
    sshd?.close();
  },
});

async function addDialog(link, viewport) {
  const page = await signedIn('&view=add&url=' + encodeURIComponent(link), { viewport });
  const dialog = page.getByRole('dialog', { name: 'Add downloads' });
  await dialog.waitFor();
  return { page, dialog };
}

test('an SFTP folder is listed, a subfolder opened, and the chosen files become the links', async () => {
  const { page, dialog } = await addDialog(sshd.link(join(sshd.dir, 'pub') + '/'));
  await dialog.getByText('This link names a folder: list it to pick the files to download.').waitFor();
  await dialog.getByRole('button', { name: 'List the folder' }).click();
  const files = dialog.getByRole('group', { name: 'Files to download' });
  await files.getByLabel(/a\.bin/).waitFor();
  assert.match(await files.getByLabel(/a\.bin/).locator('xpath=..').innerText(), /a\.bin\s+2\.0 KiB/);
  assert.deepEqual(await files.getByRole('checkbox').count(), 2);
  assert.equal(await dialog.getByRole('button', { name: /^Use the/ }).isDisabled(), true);
  await axeInBothThemes(daemon, page);

  await files.getByRole('button', { name: 'Open more/' }).click();
  assert.equal(await dialog.getByLabel('Links').inputValue(), sshd.link(join(sshd.dir, 'pub', 'more')) + '/');
  await files.getByLabel(/c\.bin/).check();
  await dialog.getByRole('button', { name: 'Use the chosen file' }).click();
  assert.equal(await dialog.getByLabel('Links').inputValue(), sshd.link(join(sshd.dir, 'pub', 'more', 'c.bin')));
  await dialog.getByRole('button', { name: 'Add', exact: true }).click();
  await dialog.waitFor({ state: 'detached' });
  const [task] = (await daemon.api('GET', '/tasks?limit=10')).tasks;
  assert.equal(task.url, sshd.link(join(sshd.dir, 'pub', 'more', 'c.bin')));
  await daemon.waitTask(task.id, (t) => t.status === 'completed');
  assertNoFaults(page);
});

test('a folder that cannot be listed says why at the link', async () => {
  const { dialog } = await addDialog(sshd.link(join(sshd.dir, 'nowhere') + '/'));
  await dialog.getByRole('button', { name: 'List the folder' }).click();
  const alert = dialog.getByRole('alert');
  await alert.waitFor();
  assert.match(await alert.innerText(), /nowhere|no such|not found/i);
  assert.equal(await dialog.getByRole('group', { name: 'Files to download' }).count(), 0);
});

test("a media link's formats are read on demand, and a page without media says so", async () => {
  const base = `http://127.0.0.1:${site.address().port}`;
  const { page, dialog } = await addDialog(`${base}/show.m3u8`);
  await dialog.getByRole('button', { name: 'Look for video and audio in this page' }).click();
  const facts = dialog.locator('[data-media]');
  await facts.getByText('show', { exact: true }).waitFor();
  await dialog.getByText('2 formats:').waitFor();
  await dialog.getByText('720p · mp4').waitFor();
  await dialog.getByText('360p · mp4').waitFor();
  await axeInBothThemes(daemon, page);

  await dialog.getByLabel('Links').fill(`${base}/gone`);
  await dialog.getByRole('button', { name: 'Look for video and audio in this page' }).click();
  const alert = dialog.getByRole('alert');
  await alert.waitFor({ timeout: 60_000 });
  assert.match(await alert.innerText(), /media unavailable/);
  assert.equal(await dialog.locator('[data-media]').count(), 0);
});

test('a listed folder and a media look-up fit a 360 px screen', async () => {
  const base = `http://127.0.0.1:${site.address().port}`;
  const { page, dialog } = await addDialog(sshd.link(join(sshd.dir, 'pub') + '/'), { width: 360, height: 740 });
  await dialog.getByRole('button', { name: 'List the folder' }).click();
  await dialog.getByRole('group', { name: 'Files to download' }).getByLabel(/a\.bin/).waitFor();
  await assertFitsWidth(page);
  await dialog.getByLabel('Links').fill(`${base}/show.m3u8`);
  await dialog.getByRole('button', { name: 'Look for video and audio in this page' }).click();
  await dialog.getByText('720p · mp4').waitFor();
  await assertFitsWidth(page);
});

test('the answers of the listing and the media route match the OpenAPI document', assertAnswersMatch);

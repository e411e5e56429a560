// The add dialog against the real daemon: opened from a launch address with its link, the
// options reach the daemon and the server, the download is seen finishing in the list; a
// pattern is expanded before anything is added and its error is explained; a .torrent is checked
// as a torrent (its files listed, from a file or an address, a magnet said plainly); a dropped .torrent
// and a link-list file are added; the dialog has no serious accessibility finding.
import { test } from 'node:test';
import { createServer } from 'node:http';
import assert from 'node:assert/strict';
import { faults, checkAnswers, axeFindings } from './support/browser.mjs';
import { harness, daemon, files, pages, signedIn, assertNoFaults } from './support/harness.mjs';
import { waitFor } from './support/wait.mjs';
import { makeTorrent } from './task-fixtures.mjs';

let torrentServer;

// A .torrent file at an address of its own.
async function serveTorrent(name) {
  const bytes = makeTorrent(name);
  const server = createServer((req, res) => {
    res.writeHead(200, { 'Content-Type': 'application/x-bittorrent', 'Content-Length': bytes.length }).end(bytes);
  });
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  return { server, url: `http://127.0.0.1:${server.address().port}` };
}

harness({
  files: true,
  probe: false,
  ready: async () => (torrentServer = await serveTorrent('linked-set')),
  cleanUp: () => torrentServer?.server.close(),
});

async function tasks() {
  return (await daemon.api('GET', '/tasks?limit=1000')).tasks;
}

test('view=add opens the dialog with the link; the options reach the daemon and the download finishes live in the list', async () => {
  // 1 MiB at 256 KiB/s per connection: running long enough to be seen before it finishes.
  const link = files.slowUrl('options.bin', 1024 * 1024, 256 * 1024);
  const page = await signedIn('&view=add&url=' + encodeURIComponent(link));
  const dialog = page.getByRole('dialog', { name: 'Add downloads' });
  await dialog.waitFor();
  assert.equal(await dialog.getByLabel('Links').inputValue(), link);

  // The probe preview names the file, its size and that it can resume.
  const probe = dialog.locator('[data-probe]');
  await probe.getByText('options.bin').waitFor();
  await probe.getByText('1.0 MiB', { exact: true }).waitFor();
  await probe.getByText('Yes').waitFor();

  const folder = daemon.downloads + '/sub';
  await dialog.getByLabel('Folder', { exact: true }).fill(folder);
  await dialog.getByLabel('File name').fill('renamed.bin');
  await dialog.getByText('More options').click();
  await dialog.getByLabel('Priority').selectOption({ label: 'High' });
  await dialog.getByLabel('Connections').fill('2');
  await dialog.getByLabel('Speed limit', { exact: true }).fill('2');
  await dialog.getByLabel('Speed limit: unit').selectOption({ label: 'MiB/s' });
  await dialog.locator('output[for="add-speedLimit"]').filter({ hasText: '2.0 MiB/s' }).waitFor();
  await dialog.getByLabel('Mirrors').fill(`${link}&mirror=1`);
  await dialog.getByLabel('Headers').fill('X-Dovrik-Test: yes');
  await dialog.getByLabel('Referrer').fill('http://127.0.0.1:1/page');
  await dialog.getByLabel('Expected checksum').fill('zz');
  await dialog.getByRole('button', { name: 'Add', exact: true }).click();
  // A malformed checksum is refused in the form, before anything is sent.
  await dialog.getByText('A sha256 checksum is 64 hexadecimal digits.').waitFor();
  assert.equal((await tasks()).length, 0);
  await dialog.getByLabel('Expected checksum').fill('');
  const mark = files.requests.length; // the probe's requests came before the headers were given
  await dialog.getByRole('button', { name: 'Add', exact: true }).click();
  await dialog.waitFor({ state: 'detached' });

  const [task] = await tasks();
  assert.ok(task, 'one task added');
  assert.equal(task.name, 'renamed.bin');
  assert.equal(task.dir, folder);
  assert.equal(task.priority, 2);
  assert.equal(task.options.connections, 2);
  assert.equal(task.options.speedLimit, 2 * 1024 * 1024);
  assert.deepEqual(task.mirrors, [`${link}&mirror=1`]);
  assert.equal(task.referer, 'http://127.0.0.1:1/page');

  // The list shows the row running, then finished, from the stream alone.
  const row = page.locator(`[role=row][data-task-id="${task.id}"]`);
  await row.waitFor();
  await waitFor(async () => (await row.getAttribute('data-status')) === 'active', { what: 'the row to show the download running' });
  await waitFor(async () => (await row.getAttribute('data-status')) === 'completed', {
    what: 'the row to show the download finished',
    timeout: 60_000,
  });
  const got = files.requests.slice(mark).filter((r) => r.path === '/slow/options.bin' && r.method === 'GET');
  assert.ok(got.length > 0);
  for (const r of got) {
    assert.equal(r.headers['x-dovrik-test'], 'yes');
    assert.equal(r.headers.referer, 'http://127.0.0.1:1/page');
  }
  assertNoFaults(page);
});

test('a pattern is expanded before adding, its error explained, and adds every link it stands for', async () => {
  const page = await signedIn('&view=add');
  const dialog = page.getByRole('dialog', { name: 'Add downloads' });
  const links = dialog.getByLabel('Links');
  const before = (await tasks()).length;

  const cases = [
    // [pattern, the explanation shown]
    [`${files.url}/slow/part[1-x].bin`, '[1-x]: a range goes from a number to a number ([1-100]) or from a letter to a letter of the same case ([a-z]); write \\[ and \\] for literal brackets.'],
    [`${files.url}/slow/part[1-5:0].bin`, '[1-5:0]: the step after “:” must be a whole number from 1 ([1-100:5]).'],
    [`http://127.0.0.[1-3]/slow/x.bin`, '[1-3]: a group cannot stand in the host name; groups are read in the path and the query.'],
    [`${files.url}/slow/[1-101]-[1-101].bin`, 'The pattern expands to more than 10,000 links.'],
  ];
  for (const [pattern, explained] of cases) {
    await links.fill(pattern);
    const err = dialog.locator('[data-pattern-error]');
    await err.getByText(explained, { exact: true }).waitFor();
    // Adding is refused while the pattern is wrong, and nothing reaches the daemon.
    await dialog.getByRole('button', { name: /^Add/ }).click();
    await dialog.getByText('Correct the pattern first: it is explained below.').waitFor();
  }
  assert.equal((await tasks()).length, before);

  await links.fill(`${files.url}/slow/{en,fr}-[01-03].bin?size=1024`);
  await dialog.locator('[data-pattern-count]').getByText('It stands for 6 links:').waitFor();
  const shown = await dialog.locator('.urls li').allTextContents();
  assert.deepEqual(shown, ['en-01', 'en-02', 'en-03', 'fr-01', 'fr-02', 'fr-03'].map((n) => `${files.url}/slow/${n}.bin?size=1024`));
  // The six go into a new group, to start tomorrow.
  await dialog.getByText('More options').click();
  await dialog.getByLabel('Group').selectOption({ label: 'New group…' });
  await dialog.getByLabel('Name of the new group').fill('Parts <b>1</b>');
  const tomorrow = new Date(Date.now() + 86_400_000);
  const local = new Date(tomorrow.getTime() - tomorrow.getTimezoneOffset() * 60_000).toISOString().slice(0, 16);
  await dialog.getByLabel('Start at').fill(local);
  await dialog.getByRole('button', { name: 'Add 6 downloads' }).click();
  await dialog.waitFor({ state: 'detached' });
  const added = (await tasks()).filter((t) => /\/slow\/(en|fr)-0[1-3]\.bin/.test(t.url));
  assert.equal(added.length, 6);
  const group = (await daemon.api('GET', '/groups')).find((g) => g.name === 'Parts <b>1</b>');
  assert.ok(group, 'the group was made');
  for (const t of added) {
    assert.equal(t.groupId, group.id, t.url);
    assert.equal(t.status, 'scheduled', t.url);
    assert.equal(new Date(t.scheduledAt).toISOString().slice(0, 16), new Date(local).toISOString().slice(0, 16));
  }
});

test('a link already in the list is held back, then added again or shown, as the user chooses', async () => {
  const link = `${files.url}/slow/twice.bin?size=1024`;
  const first = await daemon.api('POST', '/tasks', { url: link, start: false });
  const held = async () => {
    const page = await signedIn('&view=add&url=' + encodeURIComponent(link));
    const dialog = page.getByRole('dialog', { name: 'Add downloads' });
    await dialog.getByText('More options').click();
    await dialog.getByLabel('Add paused').check();
    await dialog.getByRole('button', { name: 'Add', exact: true }).click();
    await dialog.getByText('This link is already in the list.').waitFor();
    return { page, dialog };
  };
  const same = async () => (await tasks()).filter((t) => t.url === link);

  let { page, dialog } = await held();
  assert.equal((await same()).length, 1, 'nothing added before the user chose');
  await dialog.getByRole('button', { name: 'Add it again' }).click();
  await dialog.waitFor({ state: 'detached' });
  const both = await same();
  assert.equal(both.length, 2);
  assert.ok(both.some((t) => t.id === first.id));

  ({ page, dialog } = await held());
  // Said in a sentence with a link to the download that has it; no code, no JSON.
  assert.doesNotMatch(await dialog.innerText(), /existingId|duplicate_url|\{"/);
  await dialog.locator('.submit-error').getByRole('link', { name: 'Show that download' }).click();
  await dialog.waitFor({ state: 'detached' });
  await page.getByRole('heading', { level: 1, name: 'twice.bin' }).waitFor();
  const shown = new URL(page.url()).pathname.replace('/task/', '');
  assert.ok(both.some((t) => t.id === shown), shown);
  assert.equal((await same()).length, 2);
});

test('a pattern error is explained in French when the interface is in French', async () => {
  await daemon.api('PATCH', '/settings', { general: { language: 'fr' } });
  try {
    const page = await signedIn('&view=add');
    const dialog = page.getByRole('dialog', { name: 'Ajouter des téléchargements' });
    await dialog.getByLabel('Liens').fill(`${files.url}/slow/a b[1-2].bin`);
    await dialog
      .locator('[data-pattern-error]')
      .getByText('Le motif contient une espace ; écrivez %20 pour une espace qui fait partie de l’adresse.')
      .waitFor();
    // Once: the daemon's English does not say it again.
    assert.equal(await dialog.getByText(/the pattern contains a space/).count(), 0);
  } finally {
    await daemon.api('PATCH', '/settings', { general: { language: 'en' } });
  }
});

async function dropFiles(page, target, files) {
  // A drop as the browser makes it: a DataTransfer holding File objects.
  await page.evaluate(
    async ({ selector, files }) => {
      const dt = new DataTransfer();
      for (const f of files) {
        const bytes = Uint8Array.from(atob(f.data), (c) => c.charCodeAt(0));
        dt.items.add(new File([bytes], f.name, { type: f.type }));
      }
      const el = selector ? document.querySelector(selector) : document.body;
      el.dispatchEvent(new DragEvent('dragover', { dataTransfer: dt, bubbles: true, cancelable: true }));
      el.dispatchEvent(new DragEvent('drop', { dataTransfer: dt, bubbles: true, cancelable: true }));
    },
    { selector: target, files },
  );
}

test('a .torrent dropped on the page opens the dialog with it; a dropped link list and a chosen metalink join it', async () => {
  const page = await signedIn();
  await page.getByRole('grid').waitFor();
  const torrent = makeTorrent('dropped-set');
  await dropFiles(page, null, [{ name: 'dropped-set.torrent', type: 'application/x-bittorrent', data: torrent.toString('base64') }]);
  const dialog = page.getByRole('dialog', { name: 'Add downloads' });
  await dialog.waitFor();
  const doc = dialog.locator('[data-doc=torrent]');
  await doc.getByText('dropped-set.torrent').waitFor();

  // A list of links and a file the dialog cannot use, dropped on the dialog itself.
  const list = `# my links\n${files.url}/slow/l1.bin?size=1024\n\n${files.url}/slow/l2.bin?size=1024\n`;
  await dropFiles(page, '#add-dialog .drop', [
    { name: 'links.txt', type: 'text/plain', data: Buffer.from(list).toString('base64') },
    { name: 'photo.png', type: 'image/png', data: Buffer.from('x').toString('base64') },
  ]);
  await dialog.getByText('photo.png is not a .torrent, .metalink or link-list file.').waitFor();
  await waitFor(async () => (await dialog.getByLabel('Links').inputValue()).includes('l2.bin'), { what: 'the list in the links field' });
  // A metalink document through the file chooser.
  const metalink = `<?xml version="1.0" encoding="UTF-8"?>
<metalink xmlns="urn:ietf:params:xml:ns:metalink">
  <file name="from-metalink.bin"><size>1024</size><url>${files.url}/slow/from-metalink.bin?size=1024</url></file>
</metalink>`;
  const chooser = page.waitForEvent('filechooser');
  await dialog.getByRole('button', { name: 'Choose files…' }).click();
  await (await chooser).setFiles({ name: 'set.meta4', mimeType: 'application/metalink4+xml', buffer: Buffer.from(metalink) });
  await dialog.locator('[data-doc=metalink]').getByText('set.meta4').waitFor();
  await dialog.getByText('More options').click();
  await dialog.getByLabel('Add paused').check();
  await dialog.getByRole('button', { name: 'Add 4 downloads' }).click();
  await dialog.waitFor({ state: 'detached' });

  const all = await tasks();
  const t = all.find((x) => x.kind === 'torrent');
  assert.ok(t, JSON.stringify(all.map((x) => [x.kind, x.name, x.url])));
  // The daemon holds the dropped document itself: its files are the torrent's.
  const listed = await daemon.api('GET', `/tasks/${t.id}/files`);
  assert.deepEqual(listed.map((f) => f.path), ['dropped-set/a.txt', 'dropped-set/sub/b.txt']);
  assert.ok(all.some((x) => x.url.endsWith('/slow/l1.bin?size=1024')));
  assert.ok(all.some((x) => x.url.endsWith('/slow/l2.bin?size=1024')));
  assert.ok(all.some((x) => x.kind === 'metalink' || x.url.includes('from-metalink.bin')), JSON.stringify(all.map((x) => [x.kind, x.name, x.url])));
});

test('a .torrent is checked as a torrent: its name, size and files, no file name to give, the task and the notice named after it', async () => {
  const page = await signedIn();
  await page.getByRole('grid').waitFor();
  const torrent = makeTorrent('checked-set', [['one.txt', 1000], ['two/deep.txt', 3000], ['three.txt', 5000]]);
  await dropFiles(page, null, [{ name: 'checked-set.torrent', type: 'application/x-bittorrent', data: torrent.toString('base64') }]);
  const dialog = page.getByRole('dialog', { name: 'Add downloads' });
  const probe = dialog.locator('[data-probe]');
  await probe.getByText('checked-set', { exact: true }).waitFor();
  await probe.getByText('8.8 KiB', { exact: true }).waitFor();
  const listed = dialog.getByRole('list', { name: 'Files of the torrent' });
  assert.deepEqual(
    (await listed.getByRole('listitem').allInnerTexts()).map((x) => x.replace(/\s+/g, ' ').trim()),
    ['checked-set/one.txt 1000 B', 'checked-set/two/deep.txt 2.9 KiB', 'checked-set/three.txt 4.9 KiB'],
  );
  assert.equal(await dialog.getByText('could not be checked').count(), 0);
  assert.equal(await dialog.getByLabel('File name').count(), 0, 'a torrent names its own files');
  await dialog.getByText('More options').click();
  await dialog.getByLabel('Add paused').check();
  await dialog.getByRole('button', { name: 'Add', exact: true }).click();
  await dialog.waitFor({ state: 'detached' });
  await page.locator('.toast').getByText('“checked-set” added.').waitFor();
  const t = (await tasks()).find((x) => x.kind === 'torrent' && x.size === 9000);
  assert.equal(t?.name, 'checked-set');

  // By its address, fetched by the daemon; a magnet link says plainly what it cannot tell yet.
  await page.keyboard.press('n');
  const again = page.getByRole('dialog', { name: 'Add downloads' });
  await again.getByLabel('Links').fill(`${torrentServer.url}/linked-set.torrent`);
  await again.locator('[data-probe]').getByText('linked-set', { exact: true }).waitFor();
  await again.getByRole('list', { name: 'Files of the torrent' }).getByText('linked-set/a.txt').waitFor();
  assert.equal(await again.getByLabel('File name').count(), 0);
  const magnet = 'magnet:?xt=urn:btih:' + 'cd'.repeat(20) + '&dn=peer-set';
  await again.getByLabel('Links').fill(magnet);
  await again.getByText('A magnet link holds no list of files: its size and files come from its peers once the download starts.').waitFor();
  await again.locator('[data-probe]').getByText('peer-set', { exact: true }).waitFor();
  assert.equal(await again.getByText('could not be checked').count(), 0);
  assert.equal(await again.getByLabel('File name').count(), 0);
  assert.deepEqual(faults(page).errors, []);
});

test('links pasted on the page open the dialog with them', async () => {
  const page = await signedIn();
  await page.getByRole('grid').waitFor();
  const text = `${files.url}/slow/p1.bin?size=1024\n${files.url}/slow/p2.bin?size=1024`;
  await page.evaluate((t) => {
    const dt = new DataTransfer();
    dt.setData('text/plain', t);
    document.body.dispatchEvent(new ClipboardEvent('paste', { clipboardData: dt, bubbles: true, cancelable: true }));
  }, text);
  const dialog = page.getByRole('dialog', { name: 'Add downloads' });
  await dialog.waitFor();
  assert.equal(await dialog.getByLabel('Links').inputValue(), text);
  await dialog.getByRole('button', { name: 'Add 2 downloads' }).waitFor();
});

test('the add dialog has no serious accessibility finding, in both themes and at 360 px', async () => {
  for (const theme of ['light', 'dark']) {
    await daemon.api('PATCH', '/settings', { general: { theme } });
    const page = await signedIn('&view=add&url=' + encodeURIComponent(`${files.url}/slow/axe.bin?size=1024`), {
      viewport: { width: 360, height: 740 },
    });
    const dialog = page.getByRole('dialog', { name: 'Add downloads' });
    await dialog.locator('[data-probe]').waitFor();
    await waitFor(async () => (await page.evaluate(() => document.documentElement.dataset.theme)) === theme, { what: `the ${theme} theme` });
    await dialog.getByText('More options').click();
    await dialog.getByRole('button', { name: 'Browse…' }).click();
    await dialog.getByRole('button', { name: 'Use this folder' }).waitFor();
    assert.deepEqual(await axeFindings(page), [], theme);
    const wide = await page.evaluate(() => document.documentElement.scrollWidth - document.documentElement.clientWidth);
    assert.ok(wide <= 0, `no sideways scrolling at 360 px (${wide} px)`);
    // Escape closes the dialog and the focus goes back to the page.
    await page.keyboard.press('Escape');
    await page.keyboard.press('Escape');
    await dialog.waitFor({ state: 'detached' });
  }
});

test('every refused field is reported at once, and the folder browser opens at the download folder', async () => {
  const page = await signedIn('&view=add&url=' + encodeURIComponent(files.fileUrl('fields.bin', 10)));
  const dialog = page.getByRole('dialog', { name: 'Add downloads' });
  await dialog.waitFor();
  await dialog.getByLabel('Folder', { exact: true }).fill('relative/folder');
  await dialog.getByText('More options').click();
  await dialog.getByLabel('Connections').fill('99');
  await dialog.getByLabel('Speed limit', { exact: true }).fill('fast');
  await dialog.getByRole('button', { name: 'Add', exact: true }).click();
  for (const text of ['The folder must be an absolute path.', 'Give a whole number of connections from 1 to 64.', 'Give the speed limit as a number, such as 500 or 1.5.']) {
    await dialog.getByText(text, { exact: true }).waitFor();
  }
  assert.equal(await page.evaluate(() => document.activeElement?.id), 'add-dir');
  assert.equal((await tasks()).filter((t) => t.name === 'fields.bin').length, 0);
  // Browsing starts where downloads go, not in the daemon's home.
  await dialog.getByLabel('Folder', { exact: true }).fill('');
  await dialog.getByRole('button', { name: 'Browse…' }).click();
  await dialog.locator('.here .path').filter({ hasText: daemon.downloads }).waitFor();
  assert.equal(await dialog.locator('.here .path').textContent(), daemon.downloads);
  await page.keyboard.press('Escape');
});

test('the focus stays in the dialog and returns to the button that opened it', async () => {
  const page = await signedIn();
  await page.getByRole('grid').waitFor();
  const opener = page.getByRole('button', { name: 'Add', exact: true }).first();
  await opener.click();
  const dialog = page.getByRole('dialog', { name: 'Add downloads' });
  await dialog.waitFor();
  assert.equal(await page.evaluate(() => document.activeElement?.id), 'add-links');
  for (let i = 0; i < 40; i++) {
    await page.keyboard.press('Tab');
    assert.ok(await page.evaluate(() => !!document.activeElement?.closest('dialog')), `focus left the dialog after ${i + 1} tabs`);
  }
  await dialog.getByRole('button', { name: 'Cancel' }).click();
  await dialog.waitFor({ state: 'detached' });
  assert.ok(await opener.evaluate((el) => el === document.activeElement));
});

test('at 1280×800 the checked link keeps the buttons in view; Tab reaches Add in a few presses and Ctrl+Enter adds from the links', async () => {
  const link = `${files.url}/slow/keys.bin?size=1024`;
  const page = await signedIn('&view=add&url=' + encodeURIComponent(link));
  const dialog = page.getByRole('dialog', { name: 'Add downloads' });
  await dialog.locator('[data-probe]').getByText('keys.bin').waitFor();
  // The body scrolls; the title and the buttons stay inside the window.
  const inView = async (what) => {
    const box = await dialog.locator(what).first().boundingBox();
    return box && box.y >= 0 && box.y + box.height <= 800;
  };
  await dialog.getByText('More options').click();
  for (const what of ['header h2', 'footer button.primary']) assert.ok(await inView(what), `${what} in view`);
  await dialog.getByText('More options').click();

  await dialog.getByLabel('Links').focus();
  let presses = 0;
  while (!(await page.evaluate(() => document.activeElement?.matches('#add-dialog footer button.primary')))) {
    await page.keyboard.press('Tab');
    assert.ok(++presses <= 10, `Add reached in ${presses} presses or fewer`);
  }
  // Ctrl+Enter in the links adds (Enter alone makes a new line there).
  await dialog.getByLabel('Links').focus();
  await page.keyboard.press('Control+Enter');
  await dialog.waitFor({ state: 'detached' });
  await waitFor(async () => (await tasks()).some((t) => t.url === link), { what: 'the download added' });
});

test('every API answer the add dialog received matches the OpenAPI document', async () => {
  const r = await checkAnswers(pages);
  assert.ok(r.count > 0);
  assert.ok(r.ok, r.failures.join('\n') + r.stderr);
});

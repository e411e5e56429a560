// The settings page: every section drawn from the tree, a refused value explained at its
// setting with what the user typed kept, a good one saved as a merge patch, the defaults of a
// section restored, and the defaults, menus and remote-protected members taken from the daemon.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { startDaemon } from './support/daemon.mjs';
import { openPage, axeFindings, checkAnswers } from './support/browser.mjs';
import { harness, daemon, browser, pages, signedIn, withBrowser, assertNoFaults } from './support/harness.mjs';
import { waitFor } from './support/wait.mjs';

harness();

async function settingsPage(section, opts, on = browser) {
  const page = await signedIn('&view=settings', { on, heading: 'Settings', ...opts });
  if (section) await page.getByRole('navigation', { name: 'Sections of the settings' }).getByRole('link', { name: section, exact: true }).click();
  return page;
}

test('the defaults, the menus and the protected members come from the daemon, the defaults as a fresh daemon holds them', async () => {
  const fresh = await startDaemon({ settings: { network: { proxy: { mode: 'system' } }, general: { firstRunDone: false } } });
  try {
    const tree = await fresh.api('GET', '/settings');
    const { defaults, choices, remoteProtected } = await fresh.api('GET', '/settings/schema');
    // The defaults write out empty what the tree leaves out when empty, so that the page shows
    // those settings too; what depends on this machine or this test is left aside.
    assert.equal(defaults.network.dns.dohUrl, '');
    assert.deepEqual(defaults.bandwidth.perHost, {});
    assert.equal(defaults.api.remote.passwordHash, undefined);
    const prune = (o) => {
      if (Array.isArray(o)) return o.map(prune);
      if (!o || typeof o !== 'object') return o;
      const out = {};
      for (const [k, v] of Object.entries(o)) {
        const p = prune(v);
        const empty = p === '' || (Array.isArray(p) && !p.length) || (p && typeof p === 'object' && !Array.isArray(p) && !Object.keys(p).length);
        if (!empty) out[k] = p;
      }
      return out;
    };
    for (const t of [tree, defaults]) {
      delete t.api.port;
      delete t.downloads.defaultDir;
      delete t.network.connectivityCheckUrl;
      delete t.warnings;
      delete t.ui;
    }
    assert.deepEqual(prune(defaults), prune(tree));
    assert.deepEqual(choices['general.theme'], ['system', 'light', 'dark']);
    assert.ok(remoteProtected.includes('api.remote.port') && remoteProtected.includes('downloads.defaultDir'));
  } finally {
    await fresh.stop();
  }
  // The page draws the menus from them.
  const page = await settingsPage('General');
  assert.deepEqual(await page.getByLabel('Theme', { exact: true }).locator('option').allTextContents(), ['Like the system', 'Light', 'Dark']);
});

test('a refused value is explained at its setting, which keeps what the user typed; a good one is saved', async () => {
  const page = await settingsPage('Downloads');
  const field = page.getByLabel('Downloads at once', { exact: true });
  assert.equal(await field.inputValue(), '4');
  // The dotted key that `dovrik settings set` takes stays in sight beside the name.
  assert.equal(await field.locator('xpath=..').getByText('downloads.maxActive', { exact: true }).count(), 1);
  await page.getByText('Default: 4').first().waitFor();
  await field.fill('100');
  await field.press('Enter');
  const message = page.getByRole('alert').filter({ hasText: '“Downloads at once” was not accepted. — It must be between 1 and 64.' });
  await message.waitFor();
  // The message belongs to the field (read with it), and the field keeps the value to correct.
  const described = await field.getAttribute('aria-describedby');
  assert.ok(described.split(' ').includes(await message.getAttribute('id')));
  assert.equal(await field.getAttribute('aria-invalid'), 'true');
  assert.equal(await field.inputValue(), '100');
  assert.equal((await daemon.api('GET', '/settings')).downloads.maxActive, 4);

  await field.fill('6');
  await field.press('Enter');
  await page.getByRole('status').filter({ hasText: 'Saved “Downloads at once”.' }).waitFor();
  assert.equal(await message.count(), 0);
  assert.equal((await daemon.api('GET', '/settings')).downloads.maxActive, 6);

  // A list inside an entry (an error at retryOnHttp[1]) is shown at the list.
  const codes = page.getByLabel('HTTP statuses retried', { exact: true });
  await codes.fill('429\n600');
  await codes.blur();
  await page.getByRole('alert').filter({ hasText: '“HTTP statuses retried” was not accepted. — must be an HTTP status code' }).waitFor();
  assert.equal(await codes.inputValue(), '429\n600');
  assert.deepEqual((await daemon.api('GET', '/settings')).downloads.retry.retryOnHttp, [408, 425, 429, 500, 502, 503, 504]);

  // Restoring the section's defaults brings maxActive back to 4.
  await page.getByRole('button', { name: 'Restore the defaults of this section' }).click();
  await page.getByRole('button', { name: 'Restore the defaults', exact: true }).click();
  await waitFor(async () => (await field.inputValue()) === '4', { what: 'the default after the reset' });
  assert.equal((await daemon.api('GET', '/settings')).downloads.maxActive, 4);
  assertNoFaults(page);
});

test('what the daemon and the updater record is shown as text, with nothing to edit or send', async () => {
  const fingerprint = 'AB:CD:EF:01:23:45:67:89:AB:CD:EF:01:23:45:67:89:AB:CD:EF:01:23:45:67:89:AB:CD:EF:01:23:45:67:89';
  const lastCheck = '2026-12-01T10:00:00Z';
  const recorded = await startDaemon({ settings: { api: { remote: { certFingerprint: fingerprint } }, updates: { lastCheck } } });
  try {
    const page = await openPage(browser);
    pages.push(page);
    await page.goto(await recorded.launchUrl('&view=settings'));
    await page.getByRole('heading', { name: 'Settings', level: 1 }).waitFor();
    const sections = page.getByRole('navigation', { name: 'Sections of the settings' });
    for (const [section, key, label, value] of [
      ['API and remote access', 'api.remote.certFingerprint', 'Certificate fingerprint (SHA-256)', fingerprint],
      ['Updates', 'updates.lastCheck', 'Last update check', lastCheck],
    ]) {
      await sections.getByRole('link', { name: section, exact: true }).click();
      const shown = page.locator('#setting-' + key.replaceAll('.', '-'));
      await shown.waitFor();
      assert.equal(await shown.evaluate((e) => e.tagName), 'OUTPUT', key);
      assert.equal(await shown.textContent(), value, key);
      assert.equal(await page.getByRole('textbox', { name: label }).count(), 0, key);
      assert.equal(await shown.locator('xpath=..').getByRole('button').count(), 0, key);
    }
    assert.deepEqual(page.rec.answers.filter((a) => a.method !== 'GET' && a.path.startsWith('/api/v1/settings')).map((a) => a.method + ' ' + a.path), []);
    const kept = await recorded.api('GET', '/settings');
    assert.equal(kept.api.remote.certFingerprint, fingerprint);
    assert.equal(kept.updates.lastCheck, lastCheck);
    assertNoFaults(page);
  } finally {
    await recorded.stop();
  }
});

test('General starts with what applies here, leaves out what no program here reads, and the theme is light by default', async () => {
  const page = await settingsPage('General');
  const names = await page.locator('fieldset').first().locator('.setting .name').allTextContents();
  assert.deepEqual(names.slice(0, 2), ['Language', 'Theme']);
  for (const gone of ['Watch the clipboard for links', 'Close to the system tray', 'Start minimized', 'First-run introduction completed']) {
    assert.ok(!names.includes(gone), gone);
  }
  assert.equal((await daemon.api('GET', '/settings')).general.theme, 'light');
  await page.getByText('Default: Light').waitFor();
});

test('a speed limit is typed in a unit and stored in bytes/s; each setting made of entries is edited as a form', async () => {
  const page = await settingsPage('Bandwidth');
  const sent = () => page.rec.answers.filter((a) => a.method === 'PATCH' && a.path.startsWith('/api/v1/settings')).length;
  const global = page.locator('.setting').filter({ has: page.locator('#setting-bandwidth-globalLimit') });
  await global.getByLabel('Download limit: unit').selectOption({ label: 'MiB/s' });
  await global.getByLabel('Download limit', { exact: true }).fill('2');
  await global.getByLabel('Download limit', { exact: true }).press('Enter');
  await waitFor(async () => (await daemon.api('GET', '/settings')).bandwidth.globalLimit === 2 * 1024 * 1024, { what: 'the limit in bytes/s' });
  await global.locator('output').filter({ hasText: '2.0 MiB/s' }).waitFor();

  // A map: a member whose key the daemon refuses is told at that key, with what was typed kept.
  const perHost = page.getByRole('group', { name: 'Limits per server', exact: true });
  await perHost.getByRole('button', { name: 'Add an entry' }).click();
  const host = perHost.getByRole('group', { name: /^Entry 1/ });
  await host.getByLabel('Server (example.org or *.example.org)').fill('a:1');
  await host.getByLabel('Limit', { exact: true }).fill('1');
  await perHost.getByRole('button', { name: 'Save “Limits per server”' }).click();
  const refused = host.getByRole('alert').filter({ hasText: /“Limits per server” was not accepted\..*must be a host pattern/ });
  await refused.waitFor();
  assert.equal(await host.getByLabel('Server (example.org or *.example.org)').getAttribute('aria-invalid'), 'true');
  assert.equal(await host.getByLabel('Server (example.org or *.example.org)').inputValue(), 'a:1');
  assert.equal(await host.getByLabel('Limit', { exact: true }).inputValue(), '1');
  assert.equal((await daemon.api('GET', '/settings')).bandwidth.perHost, undefined);
  await host.getByLabel('Server (example.org or *.example.org)').fill('mirror.example.org');
  await perHost.getByRole('button', { name: 'Add an entry' }).click();
  const second = perHost.getByRole('group', { name: /^Entry 2/ });
  await second.getByLabel('Server (example.org or *.example.org)').fill('*.example.net');
  await second.getByLabel('Limit: unit').selectOption({ label: 'KiB/s' });
  await second.getByLabel('Limit', { exact: true }).fill('512');
  await perHost.getByRole('button', { name: 'Save “Limits per server”' }).click();
  await waitFor(async () => JSON.stringify((await daemon.api('GET', '/settings')).bandwidth.perHost) === '{"*.example.net":524288,"mirror.example.org":1048576}', { what: 'the map saved' });
  // Removing an entry sends the merge patch that takes that member out.
  await perHost.getByRole('group', { name: /^Entry 1/ }).getByRole('button', { name: 'Remove' }).click();
  // The focus stays in the list, on the entry that took the removed one's place.
  assert.equal(await page.evaluate(() => document.activeElement?.closest('fieldset')?.querySelector('legend')?.textContent), 'Entry 1');
  await perHost.getByRole('button', { name: 'Save “Limits per server”' }).click();
  await waitFor(async () => JSON.stringify((await daemon.api('GET', '/settings')).bandwidth.perHost) === '{"mirror.example.org":1048576}', { what: 'the member taken out' });

  // A list of records: the form refuses a missing time at its field before sending anything.
  const schedule = page.getByRole('group', { name: 'Time slots', exact: true });
  await schedule.getByRole('button', { name: 'Add an entry' }).click();
  const slot = schedule.getByRole('group', { name: /^Entry 1/ });
  await slot.getByLabel('Until', { exact: true }).fill('07:00');
  await slot.getByLabel('Download limit', { exact: true }).fill('1.5');
  const before = sent();
  await schedule.getByRole('button', { name: 'Save “Time slots”' }).click();
  await slot.getByRole('alert').filter({ hasText: 'This cannot be empty.' }).waitFor();
  assert.equal(await slot.getByLabel('From', { exact: true }).getAttribute('aria-invalid'), 'true');
  assert.equal(sent(), before);
  await slot.getByLabel('From', { exact: true }).fill('22:00');
  await slot.getByRole('checkbox', { name: 'Saturday' }).check();
  await schedule.getByRole('button', { name: 'Save “Time slots”' }).click();
  await waitFor(async () => (await daemon.api('GET', '/settings')).bandwidth.schedule?.length === 1, { what: 'the slot saved' });
  assert.deepEqual((await daemon.api('GET', '/settings')).bandwidth.schedule[0], {
    id: 'slot-1', enabled: true, days: [1, 2, 3, 4, 5, 6], start: '22:00', end: '07:00', limit: 1.5 * 1024 * 1024, uploadLimit: 0,
  });

  const sections = page.getByRole('navigation', { name: 'Sections of the settings' });
  await sections.getByRole('link', { name: 'Organization', exact: true }).click();
  const categories = page.getByRole('group', { name: 'Categories', exact: true });
  await categories.getByRole('button', { name: 'Add an entry' }).click();
  const fonts = categories.getByRole('group', { name: /^Entry 10/ });
  await fonts.getByLabel('Name', { exact: true }).fill('Fonts');
  await fonts.getByLabel('Extensions (separated by commas)').fill('ttf, otf');
  await categories.getByRole('button', { name: 'Save “Categories”' }).click();
  await waitFor(async () => (await daemon.api('GET', '/settings')).organize.categories.length === 10, { what: 'the category saved' });
  const saved = (await daemon.api('GET', '/settings')).organize.categories;
  assert.deepEqual(saved[9], { id: 'fonts', name: 'Fonts', extensions: ['ttf', 'otf'], dir: '', builtin: false });
  assert.deepEqual(saved[0].mimeTypes, ['video/*'], 'members the form does not show are kept');

  await sections.getByRole('link', { name: 'Automation', exact: true }).click();
  const watched = page.getByRole('group', { name: 'Watched folders', exact: true });
  await watched.getByRole('button', { name: 'Add an entry' }).click();
  const folder = watched.getByRole('group', { name: /^Entry 1/ });
  await folder.getByLabel('Watched folder').fill('links');
  const beforeFolder = sent();
  await watched.getByRole('button', { name: 'Save “Watched folders”' }).click();
  await folder.getByRole('alert').filter({ hasText: 'Give an absolute path' }).waitFor();
  assert.equal(await folder.getByLabel('Watched folder').inputValue(), 'links');
  assert.equal(sent(), beforeFolder);
  await folder.getByLabel('Watched folder').fill(daemon.downloads + '/links');
  await watched.getByRole('button', { name: 'Save “Watched folders”' }).click();
  const commands = page.getByRole('group', { name: 'Allowed commands', exact: true });
  await commands.getByRole('button', { name: 'Add an entry' }).click();
  const command = commands.getByRole('group', { name: /^Entry 1/ });
  await command.getByLabel('Name', { exact: true }).fill('Notify');
  await command.getByLabel('Program (absolute path)').fill('/usr/bin/notify-send');
  await command.getByLabel('Arguments (one per line)').fill('Done\n{file}');
  await commands.getByRole('button', { name: 'Save “Allowed commands”' }).click();
  await waitFor(async () => (await daemon.api('GET', '/settings')).automation.allowedCommands?.length === 1, { what: 'the command saved' });
  const automation = (await daemon.api('GET', '/settings')).automation;
  assert.deepEqual(automation.folderWatch, [{ id: 'folder-1', path: daemon.downloads + '/links', enabled: true, moveToProcessed: false }]);
  assert.deepEqual(automation.allowedCommands, [{ id: 'notify', name: 'Notify', path: '/usr/bin/notify-send', args: ['Done', '{file}'], timeoutSec: 600 }]);

  // The JSON stays for export; a reload shows what was saved, the limit in the unit it was typed in.
  await commands.getByText('Show as JSON').click();
  assert.deepEqual(JSON.parse(await commands.locator('pre').textContent()), automation.allowedCommands);
  await page.reload();
  await page.getByRole('heading', { name: 'Automation', level: 2 }).waitFor();
  assert.equal(await page.getByRole('group', { name: 'Watched folders', exact: true }).getByLabel('Watched folder').inputValue(), daemon.downloads + '/links');
  await page.getByRole('navigation', { name: 'Sections of the settings' }).getByRole('link', { name: 'Bandwidth', exact: true }).click();
  const again = page.locator('.setting').filter({ has: page.locator('#setting-bandwidth-globalLimit') });
  assert.equal(await again.getByLabel('Download limit', { exact: true }).inputValue(), '2');
  assert.equal(await again.getByLabel('Download limit: unit').inputValue(), '2');
  await again.locator('output').filter({ hasText: '2.0 MiB/s' }).waitFor();
  const slotAgain = page.getByRole('group', { name: 'Time slots', exact: true }).getByRole('group', { name: /^Entry 1/ });
  assert.equal(await slotAgain.getByLabel('Download limit', { exact: true }).inputValue(), '1.5');
  await slotAgain.locator('output').filter({ hasText: '1.5 MiB/s' }).first().waitFor();
  for (const theme of ['light', 'dark']) {
    await page.evaluate((t) => (document.documentElement.dataset.theme = t), theme);
    assert.deepEqual(await axeFindings(page), [], `forms of entries, ${theme}`);
  }
  assertNoFaults(page);
});

test('every section shows, with nothing serious for axe in either theme, and on a phone screen', async () => {
  const page = await settingsPage('', { viewport: { width: 360, height: 740 } });
  for (const section of ['General', 'Downloads', 'Bandwidth', 'Network', 'Organization', 'Automation', 'Security', 'Privacy', 'Video & audio', 'BitTorrent', 'Browser integration', 'API and remote access', 'Assistant', 'Updates', 'Plugins']) {
    await page.getByRole('navigation', { name: 'Sections of the settings' }).getByRole('link', { name: section, exact: true }).click();
    await page.getByRole('heading', { name: section, level: 2 }).waitFor();
  }
  await page.getByRole('link', { name: 'Network', exact: true }).click();
  await page.getByLabel('DNS over HTTPS address', { exact: true }).waitFor();
  await page.getByLabel('Proxy address', { exact: true }).waitFor();
  // No setting falls back to its dotted key or to a catalog key for a name.
  const names = await page.locator('.setting label').allTextContents();
  assert.ok(names.length > 10);
  assert.deepEqual(names.filter((n) => /^[a-z]+(\.[a-zA-Z0-9]+)+$/.test(n.trim())), []);
  assert.ok(await page.evaluate(() => document.documentElement.scrollWidth <= window.innerWidth), 'no sideways scrolling at 360 px');
  for (const theme of ['light', 'dark']) {
    await daemon.api('PATCH', '/settings', { general: { theme } });
    await waitFor(async () => (await page.evaluate(() => document.documentElement.dataset.theme)) === theme, { what: theme });
    assert.deepEqual(await axeFindings(page), [], theme);
  }
  await daemon.api('PATCH', '/settings', { general: { theme: 'light' } });
  const report = await checkAnswers(pages);
  assert.ok(report.ok, report.failures.join('\n') + report.stderr);
});

test('in French the settings and the values of a menu are named in French, and the value sent is unchanged', async () => {
  await withBrowser({ locale: 'fr-FR' }, async (fr) => {
    const page = await openPage(fr);
    pages.push(page);
    await page.goto(await daemon.launchUrl('&view=settings'));
    await page.getByRole('heading', { name: 'Paramètres', level: 1 }).waitFor();
    await page.getByRole('navigation', { name: 'Sections des paramètres' }).getByRole('link', { name: 'Téléchargements', exact: true }).click();
    const collision = page.getByLabel('Si le fichier existe déjà', { exact: true });
    assert.deepEqual(await collision.locator('option').allTextContents(), ['Donner un nom numéroté', 'Le remplacer', 'Garder le fichier existant']);
    await collision.selectOption({ label: 'Garder le fichier existant' });
    await page.getByRole('status').filter({ hasText: '« Si le fichier existe déjà » enregistré.' }).waitFor();
    assert.equal((await daemon.api('GET', '/settings')).downloads.collision, 'skip');
    // The default of a menu is given by its text too, not by the value sent.
    await page.getByText('Par défaut : Donner un nom numéroté').waitFor();
    await page.getByText('Au moins 65536 (64 Kio) ; les petits fichiers utilisent moins de connexions.').waitFor();
    // A speed is typed and written in French units, with the decimal comma.
    await page.getByRole('navigation', { name: 'Sections des paramètres' }).getByRole('link', { name: 'Bande passante', exact: true }).click();
    const limit = page.locator('.setting').filter({ has: page.locator('#setting-bandwidth-globalUploadLimit') });
    assert.deepEqual(await limit.getByRole('combobox').locator('option').allTextContents(), ['o/s', 'Kio/s', 'Mio/s', 'Gio/s']);
    await limit.getByLabel('Limite d’envoi', { exact: true }).fill('1,5');
    await limit.getByLabel('Limite d’envoi', { exact: true }).press('Enter');
    await waitFor(async () => (await daemon.api('GET', '/settings')).bandwidth.globalUploadLimit === 1.5 * 1024 * 1024, { what: 'the French limit saved' });
    await limit.locator('output').filter({ hasText: '1,5 Mio/s' }).waitFor();
    await daemon.api('PATCH', '/settings', { bandwidth: { globalUploadLimit: 0 } });
    await limit.locator('output').filter({ hasText: 'Aucune limite' }).waitFor();
    await daemon.api('PATCH', '/settings', { downloads: { collision: 'rename' } });
    assertNoFaults(page);
  });
});

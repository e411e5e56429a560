// The settings page: every section drawn from the tree, a refused value explained at its
// setting with what the user typed kept, a good one saved as a merge patch, the defaults of a
// section restored, and the defaults, menus and remote-protected members taken from the daemon.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startDaemon } from './support/daemon.mjs';
import { launchBrowser, openPage, faults, axeFindings, checkAnswers } from './support/browser.mjs';
import { waitFor } from './support/wait.mjs';

let daemon;
let browser;
const pages = [];

before(async () => {
  daemon = await startDaemon();
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
  await daemon?.stop();
});

async function settingsPage(section, opts, on = browser) {
  const page = await openPage(on, opts);
  pages.push(page);
  await page.goto(await daemon.launchUrl('&view=settings'));
  await page.getByRole('heading', { name: 'Settings', level: 1 }).waitFor();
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
  assert.deepEqual(faults(page), { csp: [], cspConsole: [], errors: [] });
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
    assert.deepEqual(faults(page), { csp: [], cspConsole: [], errors: [] });
  } finally {
    await recorded.stop();
  }
});

test('General starts with what applies here, leaves out what no program here reads, and the theme follows the system by default', async () => {
  const page = await settingsPage('General');
  const names = await page.locator('fieldset').first().locator('.setting .name').allTextContents();
  assert.deepEqual(names.slice(0, 2), ['Language', 'Theme']);
  for (const gone of ['Watch the clipboard for links', 'Close to the system tray', 'Start minimized', 'First-run introduction completed']) {
    assert.ok(!names.includes(gone), gone);
  }
  assert.equal((await daemon.api('GET', '/settings')).general.theme, 'system');
  await page.getByText('Default: Like the system').waitFor();
});

test('a map edited as JSON is sent as a merge patch that removes what was taken out', async () => {
  const page = await settingsPage('Bandwidth');
  const perHost = page.getByLabel('Limits per server (bytes/s)', { exact: true });
  await perHost.fill('{ "example.org": 1000, "*.example.net": 2000 }');
  await perHost.blur();
  await waitFor(async () => (await daemon.api('GET', '/settings')).bandwidth.perHost?.['*.example.net'] === 2000, { what: 'the map saved' });
  await perHost.fill('{ "example.org": 5000 }');
  await perHost.blur();
  await waitFor(async () => JSON.stringify((await daemon.api('GET', '/settings')).bandwidth.perHost) === '{"example.org":5000}', {
    what: 'the member taken out removed',
  });
  const schedule = page.getByLabel('Time slots', { exact: true });
  await schedule.fill('[{"id":"night","enabled":true,"days":[1,2],"start":"25:00","end":"07:00","limit":0,"uploadLimit":0}]');
  await schedule.blur();
  await page.getByRole('alert').filter({ hasText: '“Time slots” was not accepted. — must be a time formatted as HH:MM' }).waitFor();
  assert.equal((await daemon.api('GET', '/settings')).bandwidth.schedule, undefined);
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
  const fr = await launchBrowser({ locale: 'fr-FR' });
  try {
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
    await daemon.api('PATCH', '/settings', { downloads: { collision: 'rename' } });
    assert.deepEqual(faults(page), { csp: [], cspConsole: [], errors: [] });
  } finally {
    await fr.close();
  }
});

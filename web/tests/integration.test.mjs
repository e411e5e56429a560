// The desktop integration page: each switch reaches the daemon, which writes its registrations
// into this test's own XDG folders (never the user's), and a registration that cannot be
// written is reported at its switch, which goes back to what is registered.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdtempSync, mkdirSync, existsSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { harness, daemon, browser } from './support/harness.mjs';
import { waitFor } from './support/wait.mjs';
import { openTool, fitsPhone, assertNoFaults, assertAnswersMatch } from './tool-pages.mjs';
import { axeInBothThemes } from './support/looks.mjs';

// The daemon inherits these: the desktop files land here.
const desktop = mkdtempSync(join(tmpdir(), 'dovrik-xdg-'));
process.env.HOME = desktop;
process.env.XDG_DATA_HOME = join(desktop, 'data');
process.env.XDG_CONFIG_HOME = join(desktop, 'config');
mkdirSync(process.env.XDG_DATA_HOME, { recursive: true });
mkdirSync(process.env.XDG_CONFIG_HOME, { recursive: true });

harness({ cleanUp: () => rmSync(desktop, { recursive: true, force: true }) });

const magnetEntry = () => join(process.env.XDG_DATA_HOME, 'applications', 'dovrik-magnet.desktop');

test('the magnet switch, worked by keyboard, registers Dovrik for magnet links and takes it back', async () => {
  const page = await openTool(browser, daemon, 'integration', 'Desktop integration');
  const magnet = page.getByRole('switch', { name: 'Magnet links' });
  await magnet.waitFor();
  assert.equal(await magnet.isChecked(), false);
  await axeInBothThemes(daemon, page);
  await magnet.focus();
  await page.keyboard.press('Space');
  await page.getByRole('status').filter({ hasText: 'Turned on: Magnet links.' }).waitFor();
  assert.equal((await daemon.api('GET', '/system/integration')).protocols.magnet, true);
  assert.ok(existsSync(magnetEntry()), 'the handler entry is in the test folders');
  await page.keyboard.press('Space');
  await page.getByRole('status').filter({ hasText: 'Turned off: Magnet links.' }).waitFor();
  assert.equal((await daemon.api('GET', '/system/integration')).protocols.magnet, false);
  assertNoFaults(page);
});

test('a registration the desktop folders refuse is reported at its switch, which shows what is registered', async () => {
  // A file where the applications folder should be: no entry can be written.
  const apps = join(process.env.XDG_DATA_HOME, 'applications');
  rmSync(apps, { recursive: true, force: true });
  const { writeFileSync } = await import('node:fs');
  writeFileSync(apps, 'not a folder');
  try {
    const page = await openTool(browser, daemon, 'integration', 'Desktop integration');
    const torrent = page.getByRole('switch', { name: 'Torrent files (.torrent)' });
    await torrent.check();
    const alert = page.locator('.item').filter({ has: torrent }).getByRole('alert');
    await alert.waitFor();
    assert.ok((await alert.innerText()).length > 10);
    await waitFor(async () => !(await torrent.isChecked()), { what: 'the switch back off' });
    assert.equal((await daemon.api('GET', '/system/integration')).fileTypes.torrent, false);
  } finally {
    rmSync(apps, { force: true });
  }
});

test('the page fits a 360 px screen', async () => {
  await fitsPhone(browser, daemon, 'integration', 'Desktop integration');
});

test('every API answer the page received matches the OpenAPI document', assertAnswersMatch);

#!/usr/bin/env node
// Retakes the README's pictures of the downloads list, docs/screenshot.png (a laptop, 1280×800) and
// docs/screenshot-phone.png (a phone, 360×740): a daemon of its own with downloads running, paused,
// finished and failed from a file server on loopback, in Chromium, once every row shows its state
// and the running ones their speed.
// Usage: DOVRIK_PROGRAM=<the complete program> node web/scripts/screenshot.mjs [out-folder]
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';

const web = join(dirname(fileURLToPath(import.meta.url)), '..');
const { startDaemon } = await import(join(web, 'tests/support/daemon.mjs'));
const { startFileServer } = await import(join(web, 'tests/support/files.mjs'));
const { launchBrowser, openPage } = await import(join(web, 'tests/support/browser.mjs'));
const out = process.argv[2] ?? join(web, '..', 'docs');
const kMB = 1000 * 1000;

const files = await startFileServer();
const daemon = await startDaemon({ files });
const browser = await launchBrowser();
try {
  const add = (url, name, extra = {}) => daemon.api('POST', '/tasks', { url, name, ...extra });
  const done = [];
  for (const [name, size] of [['dataset-sample.csv.gz', 21], ['podcast-episode-112.mp3', 18], ['firmware-v3.2.bin', 15], ['report-q4.pdf', 12]]) {
    done.push(await add(files.fileUrl(name, size * kMB), name));
  }
  for (const t of done) await daemon.waitTask(t.id, (x) => x.status === 'completed');
  const failed = await add(`${files.url}/missing/old-build.deb`, 'old-build.deb');
  await daemon.waitTask(failed.id, (x) => x.status === 'failed');
  // Two connections each, so that the server's host has room for all three at once.
  const two = { options: { maxConnections: 2 } };
  const running = [
    await add(files.slowUrl('lecture-07-signals.mp4', 500 * kMB, 384 * 1024), 'lecture-07-signals.mp4', two),
    await add(files.slowUrl('holiday-photos-2026.zip', 350 * kMB, 128 * 1024), 'holiday-photos-2026.zip', two),
    await add(files.slowUrl('debian-12.8.0-amd64-netinst.iso', 200 * kMB, 640 * 1024), 'debian-12.8.0-amd64-netinst.iso', two),
  ];
  await add(files.fileUrl('backup-2026-12.tar', 900 * kMB), 'backup-2026-12.tar', { start: false });
  for (const t of running) await daemon.waitTask(t.id, (x) => x.status === 'active' && x.speed > 0);

  const shots = [
    ['screenshot.png', { viewport: { width: 1280, height: 800 } }],
    ['screenshot-phone.png', { viewport: { width: 360, height: 740 } }],
  ];
  for (const [name, options] of shots) {
    const page = await openPage(browser, options);
    await page.goto(await daemon.launchUrl());
    for (const t of running) {
      await page.locator(`[role=row][data-task-id="${t.id}"]`).getByText(/\/s\b/).first().waitFor({ timeout: 60_000 });
    }
    await page.screenshot({ path: join(out, name) });
    await page.close();
    console.log(`wrote ${join(out, name)}`);
  }
} finally {
  await browser.close();
  await files.close();
  await daemon.stop();
}

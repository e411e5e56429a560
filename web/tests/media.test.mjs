// The media tools page: the three tools with what was found of them, and a check and an update
// that fail where they are asked, at the tool's row. Every request of the daemon goes to a
// proxy on loopback that refuses it, so nothing leaves the machine; French at 360 px; axe-core
// finds nothing serious in either theme.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { createServer } from 'node:http';
import { startDaemon } from './support/daemon.mjs';
import { startFileServer } from './support/files.mjs';
import { launchBrowser, openPage, faults, axeFindings, checkAnswers } from './support/browser.mjs';
import { waitFor } from './support/wait.mjs';
import { axeInBothThemes, assertFitsWidth } from './support/looks.mjs';

let daemon;
let files;
let browser;
let proxy;
const asked = [];
const pages = [];

before(async () => {
  proxy = createServer((req, res) => {
    asked.push(`${req.method} ${req.url}`);
    res.writeHead(502).end();
  });
  proxy.on('connect', (req, socket) => {
    asked.push(`CONNECT ${req.url}`);
    socket.end('HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n');
  });
  await new Promise((r) => proxy.listen(0, '127.0.0.1', r));
  files = await startFileServer();
  daemon = await startDaemon({
    files,
    settings: { network: { proxy: { mode: 'manual', url: `http://127.0.0.1:${proxy.address().port}` } } },
  });
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
  await files?.close();
  await daemon?.stop();
  await new Promise((r) => (proxy ? proxy.close(r) : r()));
});

async function open(b = browser, opts) {
  const page = await openPage(b, opts);
  pages.push(page);
  await page.goto(await daemon.launchUrl('&view=media'));
  await page.getByRole('heading', { level: 1 }).waitFor();
  return page;
}

test('the three tools are listed with their version or as missing', async () => {
  const page = await open();
  const tools = await daemon.api('GET', '/components');
  for (const tool of tools) {
    const row = page.locator(`tr[data-tool="${tool.name}"]`);
    await row.waitFor();
    const text = await row.innerText();
    if (tool.installed) assert.ok(text.includes(tool.version ?? 'version unknown'), text);
    else assert.match(text, /Not installed/);
  }
  await page.getByTestId('ready').waitFor();
  assert.deepEqual(faults(page), { csp: [], cspConsole: [], errors: [] });
});

test('a check that cannot reach the releases says so at its tool, and so does an update', async () => {
  const page = await open();
  const row = page.locator('tr[data-tool="yt-dlp"]');
  await row.getByRole('button', { name: 'Check for updates: yt-dlp' }).click();
  await row.getByRole('alert').filter({ hasText: 'Dovrik could not get or install this tool.' }).waitFor();
  assert.ok(asked.length > 0, 'the check went to the loopback proxy');
  // The other rows stay as they were.
  assert.equal(await page.locator('tr[data-tool="ffmpeg"]').getByRole('alert').count(), 0);

  const before = asked.length;
  const update = row.getByRole('button', { name: /^(Update|Install) yt-dlp$/ });
  await update.click();
  await waitFor(async () => asked.length > before && (await update.isEnabled()), { what: 'the update to end' });
  await row.getByRole('alert').filter({ hasText: 'Dovrik could not get or install this tool.' }).waitFor();
  const tools = await daemon.api('GET', '/components');
  assert.equal(tools.find((t) => t.name === 'yt-dlp').managed, false, 'nothing was installed');
});

test('an installation that cannot fetch the tools ends saying some are still missing', async (t) => {
  const status = await daemon.api('GET', '/components/install');
  if (status.ready) return t.skip('every tool is ready on this machine: nothing to install');
  const page = await open();
  const before = asked.length;
  await page.getByRole('button', { name: 'Install the missing tools' }).click();
  await page.getByRole('status').filter({ hasText: 'The installation ended, but some tools are still missing' }).waitFor({ timeout: 60_000 });
  assert.ok(asked.length > before, 'the installation went to the loopback proxy');
  assert.equal((await daemon.api('GET', '/components/install')).installing, false);
});

test('axe-core finds nothing serious or critical on the media tools page with an error shown, in either theme', async () => {
  const page = await open();
  const row = page.locator('tr[data-tool="deno"]');
  await row.getByRole('button', { name: 'Check for updates: deno' }).click();
  await row.getByRole('alert').waitFor();
  await axeInBothThemes(daemon, page);
});

test('in French on a 360 px screen the page reads in French and needs no sideways scrolling', async () => {
  const fr = await launchBrowser({ locale: 'fr-FR' });
  try {
    const page = await open(fr, { viewport: { width: 360, height: 740 } });
    await page.getByRole('heading', { name: 'Outils multimédias', level: 1 }).waitFor();
    await page.locator('tr[data-tool="ffmpeg"]').waitFor();
    await assertFitsWidth(page);
    assert.deepEqual(await axeFindings(page), []);
  } finally {
    await fr.close();
  }
});

test('every answer the media tools page received matches the API document', async () => {
  const r = await checkAnswers(pages);
  assert.ok(r.ok, r.failures.join('\n') + r.stderr);
});

// The media tools page against a release service on loopback: the daemon's proxy setting points
// at a proxy here that answers every CONNECT with a TLS server of its own for github.com, whose
// certificate a test authority made for this run signs (network.customCaFile). Nothing leaves the
// machine. The three tools are listed; a check finds the newer yt-dlp and one without a release
// fails at its row; an update shows its progress and is cancelled, then runs to its end; French
// at 360 px; axe-core finds nothing serious in either theme.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { createHash } from 'node:crypto';
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { createServer } from 'node:http';
import { createServer as createHttpsServer } from 'node:https';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { axeFindings } from './support/browser.mjs';
import { harness, daemon, browser, signedIn, withBrowser, assertNoFaults, assertAnswersMatch } from './support/harness.mjs';
import { waitFor } from './support/wait.mjs';
import { axeInBothThemes, assertFitsWidth } from './support/looks.mjs';

const kVersion = '2099.01.01';
// A yt-dlp that only tells its version, padded so that its download has a middle to stop at.
const kBuild = `#!/bin/sh\necho ${kVersion}\n` + '#'.repeat(300_000) + '\n';
const kHalf = 150_000;

let proxy;
let site;
let certs;
const asked = [];
// While held, a build download stops at its half until the request goes away.
let held = true;

function makeCerts() {
  const dir = mkdtempSync(join(tmpdir(), 'dovrik-web-ca-'));
  const run = (...args) => execFileSync('openssl', args, { cwd: dir, stdio: 'pipe' });
  run('req', '-x509', '-newkey', 'rsa:2048', '-nodes', '-keyout', 'ca.key', '-out', 'ca.pem', '-days', '2',
    '-subj', '/CN=Dovrik test authority', '-addext', 'basicConstraints=critical,CA:TRUE', '-addext', 'keyUsage=critical,keyCertSign,cRLSign');
  run('req', '-newkey', 'rsa:2048', '-nodes', '-keyout', 'site.key', '-out', 'site.csr', '-subj', '/CN=github.com');
  writeFileSync(join(dir, 'ext.cnf'), 'subjectAltName=DNS:github.com\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n');
  run('x509', '-req', '-in', 'site.csr', '-CA', 'ca.pem', '-CAkey', 'ca.key', '-CAcreateserial', '-out', 'site.pem', '-days', '2', '-extfile', 'ext.cnf');
  return { dir, ca: join(dir, 'ca.pem'), key: readFileSync(join(dir, 'site.key')), cert: readFileSync(join(dir, 'site.pem')) };
}

// The release service behind the proxy, started before the daemon that is pointed at it.
async function serveReleases() {
  certs = makeCerts();
  const sha = createHash('sha256').update(kBuild).digest('hex');
  const project = '/yt-dlp/yt-dlp/releases/latest';
  site = createHttpsServer({ key: certs.key, cert: certs.cert }, async (req, res) => {
    asked.push(`${req.method} ${req.headers.host}${req.url}`);
    if (req.url === project) return res.writeHead(302, { Location: `https://github.com/yt-dlp/yt-dlp/releases/tag/${kVersion}` }).end();
    if (req.url === `${project}/download/SHA2-256SUMS`) return res.writeHead(200).end(`${sha}  yt-dlp_linux\n`);
    if (req.url === `${project}/download/yt-dlp_linux`) {
      res.writeHead(200, { 'Content-Length': kBuild.length, 'Content-Type': 'application/octet-stream' });
      if (held) {
        res.write(kBuild.slice(0, kHalf));
        return; // the rest never comes; the cancel closes the connection
      }
      return res.end(kBuild);
    }
    res.writeHead(404).end();
  });
  proxy = createServer((req, res) => {
    asked.push(`${req.method} ${req.url}`);
    res.writeHead(502).end();
  });
  proxy.on('connect', (req, socket) => {
    asked.push(`CONNECT ${req.url}`);
    if (req.url !== 'github.com:443') return socket.end('HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n');
    socket.write('HTTP/1.1 200 Connection Established\r\n\r\n');
    site.emit('connection', socket);
  });
  await new Promise((r) => proxy.listen(0, '127.0.0.1', r));
}

harness({
  prepare: serveReleases,
  settings: () => ({ network: { customCaFile: certs.ca, proxy: { mode: 'manual', url: `http://127.0.0.1:${proxy.address().port}` } } }),
  async cleanUp() {
    site?.closeAllConnections();
    await new Promise((r) => (proxy ? proxy.close(r) : r()));
    if (certs) rmSync(certs.dir, { recursive: true, force: true });
  },
});

const open = (on = browser, opts) => signedIn('&view=media', { on, heading: true, ...opts });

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
  assertNoFaults(page);
});

test('a check finds the newer release; a tool without one says so at its own row', async () => {
  const page = await open();
  const ytdlp = page.locator('tr[data-tool="yt-dlp"]');
  await ytdlp.getByRole('button', { name: 'Check for updates: yt-dlp' }).click();
  await ytdlp.getByRole('status').filter({ hasText: `A newer release is available: ${kVersion}.` }).waitFor();
  const deno = page.locator('tr[data-tool="deno"]');
  await deno.getByRole('button', { name: 'Check for updates: deno' }).click();
  await deno.getByRole('alert').filter({ hasText: 'Dovrik could not get or install this tool.' }).waitFor();
  assert.equal(await ytdlp.getByRole('alert').count(), 0);
  assert.ok(asked.every((a) => !a.startsWith('CONNECT') || a === 'CONNECT github.com:443'), asked.join('\n'));
});

test('an update shows its progress and is cancelled; run again it installs the new release', async () => {
  const page = await open();
  const row = page.locator('tr[data-tool="yt-dlp"]');
  held = true;
  await row.getByRole('button', { name: /^(Update|Install) yt-dlp$/ }).click();
  const progress = page.getByTestId('progress');
  await progress.filter({ hasText: 'Installing yt-dlp' }).waitFor();
  const bar = progress.locator('progress');
  await waitFor(async () => (await bar.getAttribute('value')) === String(kHalf), { what: 'half of the build received' });
  assert.equal(await bar.getAttribute('max'), String(kBuild.length));
  assert.match(await progress.innerText(), /\(50\s?%\)/);
  await page.getByRole('button', { name: 'Cancel the installation' }).click();
  await page.getByRole('status').filter({ hasText: 'The installation was cancelled.' }).waitFor();
  await progress.waitFor({ state: 'detached' });
  assert.equal((await daemon.api('GET', '/components')).find((t) => t.name === 'yt-dlp').managed, false);

  held = false;
  await row.getByRole('button', { name: /^(Update|Install) yt-dlp$/ }).click();
  await row.filter({ hasText: kVersion }).filter({ hasText: "Dovrik's own copy" }).waitFor();
  await page.getByRole('status').filter({ hasText: /The installation (finished|ended)/ }).waitFor();
  const tool = (await daemon.api('GET', '/components')).find((t) => t.name === 'yt-dlp');
  assert.equal(tool.managed, true);
  assert.equal(tool.version, kVersion);
});

test('axe-core finds nothing serious or critical on the media tools page with an error shown, in either theme', async () => {
  const page = await open();
  const row = page.locator('tr[data-tool="deno"]');
  await row.getByRole('button', { name: 'Check for updates: deno' }).click();
  await row.getByRole('alert').waitFor();
  await axeInBothThemes(daemon, page);
});

test('in French on a 360 px screen the page reads in French and needs no sideways scrolling', async () => {
  await withBrowser({ locale: 'fr-FR' }, async (fr) => {
    const page = await open(fr, { viewport: { width: 360, height: 740 } });
    await page.getByRole('heading', { name: 'Outils multimédias', level: 1 }).waitFor();
    await page.locator('tr[data-tool="ffmpeg"]').waitFor();
    await assertFitsWidth(page);
    assert.deepEqual(await axeFindings(page), []);
  });
});

test('every answer the media tools page received matches the API document', assertAnswersMatch);

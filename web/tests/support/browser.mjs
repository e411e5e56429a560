// Debian's Chromium driven by playwright-core: headless, a fresh profile per browser, nothing
// sent off the machine. Each page records what a test checks afterwards: the console, CSP
// violations, page errors, and every JSON answer of /api/v1 it received.
import { chromium } from 'playwright-core';
import { mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, dirname } from 'node:path';
import { spawnSync } from 'node:child_process';
import { fileURLToPath } from 'node:url';

const here = dirname(fileURLToPath(import.meta.url));
const kFlags = [
  '--disable-gpu',
  '--disable-quic',
  '--no-first-run',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
  '--disable-default-apps',
  '--disable-extensions',
];

export async function launchBrowser({ locale = 'en-US', ignoreHTTPSErrors = false } = {}) {
  const profile = mkdtempSync(join(tmpdir(), 'dovrik-chromium-'));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: process.env.DOVRIK_CHROMIUM || '/usr/bin/chromium',
    headless: true,
    args: kFlags,
    locale,
    ignoreHTTPSErrors,
    viewport: { width: 1280, height: 800 },
  });
  return {
    context,
    async close() {
      await context.close();
      rmSync(profile, { recursive: true, force: true });
    },
  };
}

/**
 * A new page that records its console, CSP reports, errors and API answers. touch makes it a
 * touch screen, as a phone's (the pointer and hover media queries answer so), and gives it
 * page.touch(locator): a touch at the middle of the element.
 */
export async function openPage(browser, { viewport, touch = false } = {}) {
  const page = await browser.context.newPage();
  if (viewport) await page.setViewportSize(viewport);
  if (touch) {
    const cdp = await browser.context.newCDPSession(page);
    await cdp.send('Emulation.setTouchEmulationEnabled', { enabled: true, maxTouchPoints: 5 });
    page.touch = async (locator) => {
      await locator.scrollIntoViewIfNeeded();
      const b = await locator.boundingBox();
      const point = { x: b.x + b.width / 2, y: b.y + b.height / 2 };
      await cdp.send('Input.dispatchTouchEvent', { type: 'touchStart', touchPoints: [point] });
      await cdp.send('Input.dispatchTouchEvent', { type: 'touchEnd', touchPoints: [] });
    };
  }
  const rec = { console: [], errors: [], csp: [], answers: [], pending: [] };
  page.on('console', (m) => rec.console.push({ type: m.type(), text: m.text() }));
  page.on('pageerror', (e) => rec.errors.push(String(e)));
  await page.exposeBinding('__dovrikCsp', (_src, v) => rec.csp.push(v));
  // The listener is put in by the browser itself, outside the page's CSP.
  await page.addInitScript(() => {
    document.addEventListener('securitypolicyviolation', (e) => {
      window.__dovrikCsp?.({ directive: e.violatedDirective, blocked: e.blockedURI, sample: e.sample });
    });
  });
  page.on('response', (res) => {
    const u = new URL(res.url());
    if (!u.pathname.startsWith('/api/v1/') || u.pathname === '/api/v1/events') return;
    const type = res.headers()['content-type'] ?? '';
    const status = res.status();
    const method = res.request().method();
    const p = (async () => {
      let body = null;
      if (status !== 204 && type.includes('json')) {
        try {
          body = await res.json();
        } catch {
          return;
        }
      }
      rec.answers.push({ method, path: u.pathname + u.search, status, body });
    })();
    rec.pending.push(p);
  });
  page.rec = rec;
  return page;
}

/** The CSP violations and script errors of a page: none is expected anywhere. */
export function faults(page) {
  const cspConsole = page.rec.console.filter((m) => /Content Security Policy/i.test(m.text));
  return { csp: page.rec.csp, cspConsole, errors: page.rec.errors };
}

/**
 * Checks the recorded answers against the OpenAPI document with the API tests' validator
 * (tests/api/openapi_answers.mjs). Returns its report; ok false lists the failures.
 */
export async function checkAnswers(pages) {
  const answers = [];
  for (const p of pages) {
    await Promise.all(p.rec.pending);
    answers.push(...p.rec.answers);
  }
  const repo = join(here, '..', '..', '..');
  const file = join(mkdtempSync(join(tmpdir(), 'dovrik-answers-')), 'answers.jsonl');
  writeFileSync(file, answers.map((a) => JSON.stringify(a)).join('\n') + '\n');
  const r = spawnSync(process.execPath, [join(repo, 'tests', 'api', 'openapi_answers.mjs'), join(repo, 'src', 'api', 'openapi.yaml'), file], {
    encoding: 'utf8',
    cwd: join(here, '..', '..'),
  });
  rmSync(dirname(file), { recursive: true, force: true });
  const failures = r.stdout.split('\n').filter((l) => l.startsWith('FAIL'));
  return { ok: r.status === 0, count: answers.length, failures, stderr: r.stderr };
}

/** axe-core's findings of impact serious or critical on the page as it stands. */
export async function axeFindings(page) {
  const src = await import('node:fs').then((fs) =>
    fs.readFileSync(join(here, '..', '..', 'node_modules', 'axe-core', 'axe.min.js'), 'utf8'),
  );
  // Evaluated through the protocol, so the page's CSP does not stand in the way.
  await page.evaluate(src);
  const result = await page.evaluate(async () => {
    // eslint-disable-next-line no-undef
    const r = await axe.run(document);
    if (!r.passes.length) throw new Error('axe-core checked nothing');
    return r.violations.map((v) => ({ id: v.id, impact: v.impact, help: v.help, nodes: v.nodes.map((n) => n.target.join(' ')).slice(0, 5) }));
  });
  return result.filter((v) => v.impact === 'serious' || v.impact === 'critical');
}

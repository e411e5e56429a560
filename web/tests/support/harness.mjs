// What a browser test file stands on: a daemon with a fresh home, a loopback file server when
// asked for, and one browser, started before the file's tests and stopped after them. A file
// calls harness() once at its top and then uses the live bindings below; each test file runs in
// a process of its own, so they are that file's. What a file needs besides (an sshd, a proxy, a
// folder) comes through the hooks harness() takes, run in turn in its one before and after: a
// file's own top-level before would start at once, beside the daemon's start, not after it.
import { before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startDaemon } from './daemon.mjs';
import { startFileServer } from './files.mjs';
import { launchBrowser, openPage, faults, checkAnswers } from './browser.mjs';

export let daemon;
export let files;
export let browser;
/** The pages whose answers assertAnswersMatch() checks: those signedIn() opened and any a file adds. */
export const pages = [];

let called = false;

/**
 * Registers the file's set-up and tear-down. `files` starts the file server, which the daemon's
 * connectivity probe asks unless `probe` is false; `settings` (or a function giving them, read
 * when the daemon starts) is merged over the daemon's test defaults; `browserOptions` are
 * launchBrowser's. `prepare` runs before the daemon starts, `ready` once it and the browser are
 * there, `cleanUp` once they are stopped.
 */
export function harness({
  files: withFiles = false,
  probe = true,
  settings = {},
  browserOptions = {},
  prepare = async () => {},
  ready = async () => {},
  cleanUp = async () => {},
} = {}) {
  assert.ok(!called, 'harness() is called once per file');
  called = true;
  before(async () => {
    await prepare();
    if (withFiles) files = await startFileServer();
    daemon = await startDaemon({
      files: probe ? files : null,
      settings: typeof settings === 'function' ? settings() : settings,
    });
    browser = await launchBrowser(browserOptions);
    await ready();
  });
  after(async () => {
    await browser?.close();
    await files?.close();
    await daemon?.stop();
    await cleanUp();
  });
}

/**
 * A signed-in page at the launch address with `fragment` (`&view=…`), opened in `on` (the
 * file's browser unless another is given) and kept for the answers' check. `heading` waits for
 * the page's level-one heading: true for any, a string for that name.
 */
export async function signedIn(fragment = '', { on = browser, heading, ...pageOptions } = {}) {
  const page = await openPage(on, pageOptions);
  pages.push(page);
  await page.goto(await daemon.launchUrl(fragment));
  if (heading) await page.getByRole('heading', { level: 1, ...(heading === true ? {} : { name: heading }) }).waitFor();
  return page;
}

/** Runs `fn` with a browser of its own (another language, say), closed after it. */
export async function withBrowser(options, fn) {
  const other = await launchBrowser(options);
  try {
    return await fn(other);
  } finally {
    await other.close();
  }
}

export function assertNoFaults(page) {
  assert.deepEqual(faults(page), { csp: [], cspConsole: [], errors: [] });
}

/** The API answers of every page in `pages` match the OpenAPI document. */
export async function assertAnswersMatch() {
  const r = await checkAnswers(pages);
  assert.ok(r.ok, r.failures.join('\n') + r.stderr);
}

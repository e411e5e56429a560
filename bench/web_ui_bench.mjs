#!/usr/bin/env node
// The web interface in Debian's Chromium against a real daemon on loopback:
//   - first contentful paint of the interface's address;
//   - with 100,000 stored tasks: the first rows, scrolling the whole list (long tasks), the
//     elements in the page and the JS heap;
//   - the delay from a progress event's arrival to the row showing it.
// Usage: node bench/web_ui_bench.mjs [--tasks N]; DOVRIK_PROGRAM names the complete program
// (default: the release build's). Each figure is printed beside its goal.
import { performance } from 'node:perf_hooks';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';

const root = join(dirname(fileURLToPath(import.meta.url)), '..');
process.env.DOVRIK_PROGRAM ??= join(root, 'build/release/src/cmd/libexec/dovrik/dovrik');
const support = join(root, 'web/tests/support');
const { startDaemon } = await import(join(support, 'daemon.mjs'));
const { startFileServer } = await import(join(support, 'files.mjs'));
const { launchBrowser, openPage } = await import(join(support, 'browser.mjs'));

const argTasks = process.argv.indexOf('--tasks');
const kTasks = argTasks > 0 ? Number(process.argv[argTasks + 1]) : 100_000;
const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
const pct = (xs, p) => [...xs].sort((a, b) => a - b)[Math.min(xs.length - 1, Math.floor(xs.length * p))];
const report = (what, value, unit, goal, ok) =>
  console.log(`${what.padEnd(44)} ${String(value).padStart(9)} ${unit.padEnd(5)} goal ${goal}${ok ? '' : '  MISSED'}`);

// Recorded in the page from its first instruction: long tasks, the first task row, and the
// arrival of each progress event against the next change of its row.
function instrument() {
  window.__bench = { longTasks: [], firstRow: 0, delays: [], arrivals: new Map() };
  const b = window.__bench;
  new PerformanceObserver((l) => {
    for (const e of l.getEntries()) b.longTasks.push(e.duration);
  }).observe({ type: 'longtask', buffered: true });
  const Native = window.WebSocket;
  window.WebSocket = function (url, protocols) {
    const ws = new Native(url, protocols);
    ws.addEventListener('message', (ev) => {
      if (typeof ev.data !== 'string' || !ev.data.includes('"task.progress"')) return;
      const id = JSON.parse(ev.data).progress?.taskId;
      if (id && !b.arrivals.has(id)) b.arrivals.set(id, performance.now());
    });
    return ws;
  };
  window.WebSocket.prototype = Native.prototype;
  Object.assign(window.WebSocket, { OPEN: 1, CLOSED: 3, CONNECTING: 0, CLOSING: 2 });
  // The first task row, then nothing until the progress phase turns the second observer on.
  const first = new MutationObserver(() => {
    if (document.querySelector('[role=row][data-task-id]')) {
      b.firstRow = performance.now();
      first.disconnect();
    }
  });
  first.observe(document, { subtree: true, childList: true });
  b.watchProgress = () =>
    new MutationObserver((records) => {
      const now = performance.now();
      for (const r of records) {
        const node = r.target.nodeType === 1 ? r.target : r.target.parentElement;
        const id = node?.closest?.('[role=row][data-task-id]')?.getAttribute('data-task-id');
        const t0 = id && b.arrivals.get(id);
        if (t0 !== undefined && t0 !== null && id) {
          b.delays.push(now - t0);
          b.arrivals.delete(id);
        }
      }
    }).observe(document.querySelector('[role=grid]'), { subtree: true, childList: true, characterData: true, attributes: true });
}

const files = await startFileServer();
const daemon = await startDaemon({ files });
const browser = await launchBrowser();
try {
  // First contentful paint: a fresh page each time, the address as a bookmark would open it.
  const fcps = [];
  for (let i = 0; i < 7; i++) {
    const page = await browser.context.newPage();
    await page.goto(daemon.url + '/', { waitUntil: 'load' });
    const fcp = await page.evaluate(
      () =>
        new Promise((r) => {
          new PerformanceObserver((l) => {
            const e = l.getEntries().find((x) => x.name === 'first-contentful-paint');
            if (e) r(e.startTime);
          }).observe({ type: 'paint', buffered: true });
        }),
    );
    fcps.push(fcp);
    await page.close();
  }
  const fcp = median(fcps.slice(1));
  report('first contentful paint (median of 6)', fcp.toFixed(0), 'ms', '≤ 120 ms', fcp <= 120);

  // 100,000 stored tasks, added in batches that do not start.
  const t0 = performance.now();
  for (let i = 0; i < kTasks; i += 10_000) {
    const items = [];
    for (let j = i; j < Math.min(kTasks, i + 10_000); j++) {
      items.push({ url: `${files.url}/file/t${j}.bin?size=1000`, name: `t${j}.bin` });
    }
    await daemon.api('POST', '/tasks/batch', { items, start: false });
  }
  console.log(`(stored ${kTasks} tasks in ${((performance.now() - t0) / 1000).toFixed(1)} s)`);
  const t1 = performance.now();
  await daemon.api('GET', '/tasks?archived=false&offset=0&limit=200');
  console.log(`(GET /tasks, first page of 200: ${(performance.now() - t1).toFixed(0)} ms)`);

  const page = await openPage(browser);
  await page.addInitScript(instrument);
  await page.goto(await daemon.launchUrl());
  await page.waitForSelector('[role=row][data-task-id]', { timeout: 120_000 });
  const firstRow = await page.evaluate(() => window.__bench.firstRow);
  report(`first rows with ${kTasks} tasks (from navigation)`, firstRow.toFixed(0), 'ms', '≤ 1000 ms', firstRow <= 1000);
  const rowcount = await page.getByRole('grid').getAttribute('aria-rowcount');
  if (Number(rowcount) !== kTasks + 1) console.log(`(the grid says ${rowcount} rows)`);

  // Scrolling: jumps over the whole list and steady scrolling, each step a frame, each jump
  // waited on until its rows are filled.
  const before = await page.evaluate(() => window.__bench.longTasks.length);
  const scroll = await page.evaluate(async () => {
    const sc = document.querySelector('.scroller');
    const frame = () => new Promise((r) => requestAnimationFrame(() => r()));
    let maxElements = 0;
    const filled = async () => {
      for (let k = 0; k < 600 && document.querySelector('.placeholder'); k++) await frame();
    };
    for (let i = 0; i < 40; i++) {
      sc.scrollTop = ((i * 7919) % 40) * (sc.scrollHeight / 40);
      await frame();
      await filled();
      maxElements = Math.max(maxElements, document.getElementsByTagName('*').length);
    }
    const start = performance.now();
    for (let i = 0; i < 300; i++) {
      sc.scrollTop += 120;
      await frame();
      maxElements = Math.max(maxElements, document.getElementsByTagName('*').length);
    }
    return { maxElements, steadyFps: 300 / ((performance.now() - start) / 1000) };
  });
  const longTasks = await page.evaluate((n) => window.__bench.longTasks.slice(n), before);
  report('long tasks while scrolling (jumps + 300 frames)', longTasks.length, '', '0', longTasks.length === 0);
  if (longTasks.length) console.log(`(longest ${Math.max(...longTasks).toFixed(0)} ms)`);
  report('steady scrolling', scroll.steadyFps.toFixed(0), 'fps', '≥ 55 fps', scroll.steadyFps >= 55);
  report('elements in the page (most while scrolling)', scroll.maxElements, '', '≤ 3000', scroll.maxElements <= 3000);

  const cdp = await browser.context.newCDPSession(page);
  await cdp.send('HeapProfiler.collectGarbage');
  const { usedSize } = await cdp.send('Runtime.getHeapUsage');
  const heap = usedSize / 1048576;
  report('JS heap after scrolling', heap.toFixed(1), 'MiB', '≤ 50 MiB', heap <= 50);

  // Progress: one slow download, shown alone by a search, its events timed to its row.
  const slow = await daemon.api('POST', '/tasks', { url: files.slowUrl('slow.bin', 64 << 20, 128 << 10), name: 'slow.bin' });
  await page.getByRole('searchbox').fill('slow.bin');
  await page.locator(`[role=row][data-task-id="${slow.id}"]`).waitFor();
  await page.evaluate(() => {
    window.__bench.delays = [];
    window.__bench.arrivals.clear();
    window.__bench.watchProgress();
  });
  await page.waitForFunction(() => window.__bench.delays.length >= 20, null, { timeout: 120_000 }).catch(async (e) => {
    console.log(await page.evaluate(() => [window.__bench.delays.length, [...window.__bench.arrivals.keys()]]), await daemon.api('GET', '/tasks/' + slow.id));
    throw e;
  });
  const delays = await page.evaluate(() => window.__bench.delays);
  const p95 = pct(delays, 0.95);
  report('progress event to row, median', median(delays).toFixed(1), 'ms', '≤ 16.7 ms', median(delays) <= 16.7);
  report('progress event to row, 95th percentile', p95.toFixed(1), 'ms', '≤ 16.7 ms', p95 <= 16.7);
} finally {
  await browser.close();
  await files.close();
  await daemon.stop();
}

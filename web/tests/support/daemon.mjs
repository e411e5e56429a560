// A real daemon for a test: the complete program of the build (DOVRIK_PROGRAM) started as
// `dovrik --home <fresh dir> daemon` on a free loopback port, stopped and removed at the end. Its
// pages are at the origin of each run (`origin`, known once a launch code was issued); its API at
// `url`.
import { spawn } from 'node:child_process';
import { mkdtempSync, mkdirSync, readFileSync, rmSync, writeFileSync, existsSync } from 'node:fs';
import { createServer } from 'node:net';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { waitFor } from './wait.mjs';

export function program() {
  const p = process.env.DOVRIK_PROGRAM;
  if (!p) throw new Error('DOVRIK_PROGRAM must name the complete dovrik program of the build');
  return p;
}

export function freePort() {
  return new Promise((resolve, reject) => {
    const s = createServer();
    s.once('error', reject);
    s.listen(0, '127.0.0.1', () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
  });
}

function merge(a, b) {
  const out = { ...a };
  for (const [k, v] of Object.entries(b ?? {})) {
    out[k] = v && typeof v === 'object' && !Array.isArray(v) && typeof out[k] === 'object' ? merge(out[k], v) : v;
  }
  return out;
}

/**
 * Starts a daemon. `settings` is merged over the test defaults: no proxy, downloads into the
 * home, the welcome already seen, and the connectivity probe sent to the file server `files` when one is given (the
 * engine holds downloads back while it believes it is offline).
 */
export async function startDaemon({ settings = {}, files = null, port: wanted = 0 } = {}) {
  const home = mkdtempSync(join(tmpdir(), 'dovrik-web-'));
  const port = wanted || (await freePort());
  const downloads = join(home, 'downloads');
  mkdirSync(join(home, 'config'), { recursive: true });
  mkdirSync(downloads, { recursive: true });
  const base = {
    network: { proxy: { mode: 'none' }, connectivityCheckUrl: files ? files.url + '/online' : '' },
    api: { port },
    downloads: { defaultDir: downloads },
    // The first visit's welcome is a test of its own; elsewhere it would stand over every page.
    general: { firstRunDone: true },
  };
  writeFileSync(join(home, 'config', 'settings.json'), JSON.stringify(merge(base, settings)), { mode: 0o600 });
  let child;
  let err = '';
  let exited = null;
  // Starts the daemon of the home and waits until it answers at the port daemon.json names
  // (another one than asked when that one cannot be had).
  async function spawnDaemon() {
    child = spawn(program(), ['--home', home, 'daemon'], {
      stdio: ['ignore', 'pipe', 'pipe'],
      env: { ...process.env, DOVRIK_HOME: home },
    });
    err = '';
    exited = null;
    child.stderr.on('data', (d) => (err += d));
    child.stdout.on('data', () => {});
    child.on('exit', (code, signal) => (exited = { code, signal }));
    let url = '';
    await waitFor(
      async () => {
        if (exited) throw new Error(`the daemon ended (${JSON.stringify(exited)}): ${err}`);
        if (!existsSync(join(home, 'data', 'daemon.json'))) return false;
        try {
          url = `http://127.0.0.1:${JSON.parse(readFileSync(join(home, 'data', 'daemon.json'), 'utf8')).port}`;
          return (await fetch(url + '/api/v1/health')).ok;
        } catch {
          return false;
        }
      },
      { what: 'the daemon to answer', timeout: 60_000 },
    );
    return url;
  }
  async function stopDaemon() {
    if (exited) return;
    const done = new Promise((r) => child.once('exit', r));
    child.kill('SIGTERM');
    await Promise.race([done, new Promise((r) => setTimeout(r, 20_000))]);
    if (!exited) {
      child.kill('SIGKILL');
      await done;
    }
  }
  const url = await spawnDaemon();
  const token = readFileSync(join(home, 'config', 'api-token'), 'utf8').trim();

  const d = {
    home,
    port: Number(new URL(url).port),
    url,
    token,
    downloads,
    get stderr() {
      return err;
    },
    info() {
      return JSON.parse(readFileSync(join(home, 'data', 'daemon.json'), 'utf8'));
    },
    /** An API call with the local token; JSON in and out. */
    async api(method, path, body, { token: tok = d.token, headers = {} } = {}) {
      const res = await fetch(d.url + '/api/v1' + path, {
        method,
        headers: {
          Authorization: 'Bearer ' + tok,
          ...(body !== undefined ? { 'Content-Type': 'application/json' } : {}),
          ...headers,
        },
        body: body !== undefined ? JSON.stringify(body) : undefined,
      });
      const text = await res.text();
      let json = null;
      try {
        json = text ? JSON.parse(text) : null;
      } catch {
        json = text;
      }
      if (!res.ok) {
        const e = new Error(`${method} ${path}: ${res.status} ${text}`);
        e.status = res.status;
        e.body = json;
        throw e;
      }
      return json;
    },
    /** A launch code and the origin to open it at, as `dovrik open` gets them. */
    async launch() {
      const { code, origin } = await d.api('POST', '/auth/launch-code');
      d.origin = origin ?? d.url;
      return { code, origin: d.origin };
    },
    async launchCode() {
      return (await d.launch()).code;
    },
    /** The address `dovrik open` would open, with its view members. */
    async launchUrl(fragment = '') {
      const { code, origin } = await d.launch();
      return `${origin}/#code=${code}${fragment}`;
    },
    async waitTask(id, pred, what) {
      let last;
      await waitFor(
        async () => {
          last = await d.api('GET', `/tasks/${encodeURIComponent(id)}`);
          return pred(last);
        },
        { what: what ?? `task ${id} to reach a state`, detail: () => JSON.stringify(last) },
      );
      return last;
    },
    /** Stops the daemon and keeps its home, as `dovrik shutdown` does. */
    async shutdown() {
      await stopDaemon();
    },
    /** Starts the daemon of the home again: a new run, at the port it can have. */
    async restart() {
      await stopDaemon();
      d.url = await spawnDaemon();
      d.port = Number(new URL(d.url).port);
      d.origin = undefined;
    },
    async stop() {
      await stopDaemon();
      rmSync(home, { recursive: true, force: true });
    },
  };
  return d;
}

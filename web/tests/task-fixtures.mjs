// Fixtures of the add, task and history tests: a throttled file server on loopback, so that a
// download stays running with its connections open while a page shows them, and a small
// .torrent document.
import { createServer } from 'node:http';
import { createHash } from 'node:crypto';

function byteAt(i) {
  return (i * 31 + 7) & 0xff;
}

/**
 * Serves /slow/<name>?size=N with ranges, each answer at most `rate` bytes a second, so a
 * download of a few MiB over several connections takes minutes. `requests` records every
 * request with its headers.
 */
export async function startSlowServer({ rate = 64 * 1024 } = {}) {
  const requests = [];
  const open = new Set();
  const server = createServer((req, res) => {
    const u = new URL(req.url, 'http://x');
    requests.push({ method: req.method, path: u.pathname, headers: req.headers });
    const m = u.pathname.match(/^\/slow\/([^/]+)$/);
    if (!m) {
      res.writeHead(404, { 'Content-Type': 'text/plain' }).end('not found');
      return;
    }
    const size = Number(u.searchParams.get('size') ?? 16 * 1024 * 1024);
    let start = 0;
    let end = size;
    const headers = {
      'Content-Type': 'application/octet-stream',
      'Accept-Ranges': 'bytes',
      ETag: `"${m[1]}-${size}"`,
      'Last-Modified': new Date(0).toUTCString(),
    };
    let status = 200;
    const range = req.headers.range?.match(/^bytes=(\d+)-(\d*)$/);
    if (range) {
      start = Number(range[1]);
      end = range[2] ? Math.min(size, Number(range[2]) + 1) : size;
      status = 206;
      headers['Content-Range'] = `bytes ${start}-${end - 1}/${size}`;
    }
    headers['Content-Length'] = String(end - start);
    res.writeHead(status, headers);
    if (req.method === 'HEAD') {
      res.end();
      return;
    }
    // The pacing is the server's, like a slow peer's; no test waits on it.
    const piece = 8 * 1024;
    let at = start;
    const timer = setInterval(() => {
      if (at >= end || res.destroyed) {
        clearInterval(timer);
        open.delete(timer);
        res.end();
        return;
      }
      const n = Math.min(piece, end - at);
      const b = Buffer.alloc(n);
      for (let i = 0; i < n; i++) b[i] = byteAt(at + i);
      at += n;
      res.write(b);
    }, Math.max(1, Math.round((piece / rate) * 1000)));
    open.add(timer);
    res.on('close', () => {
      clearInterval(timer);
      open.delete(timer);
    });
  });
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  const { port } = server.address();
  return {
    url: `http://127.0.0.1:${port}`,
    requests,
    async stop() {
      for (const t of open) clearInterval(t);
      server.closeAllConnections?.();
      await new Promise((r) => server.close(r));
    },
  };
}

function bencode(v) {
  if (typeof v === 'number') return Buffer.from(`i${v}e`);
  if (Buffer.isBuffer(v)) return Buffer.concat([Buffer.from(`${v.length}:`), v]);
  if (typeof v === 'string') return bencode(Buffer.from(v));
  if (Array.isArray(v)) return Buffer.concat([Buffer.from('l'), ...v.map(bencode), Buffer.from('e')]);
  const keys = Object.keys(v).sort();
  return Buffer.concat([Buffer.from('d'), ...keys.flatMap((k) => [bencode(k), bencode(v[k])]), Buffer.from('e')]);
}

/** A .torrent of two small files under `name`, with a tracker on a closed loopback port. */
export function makeTorrent(name, files = [['a.txt', 1000], ['sub/b.txt', 3000]]) {
  const pieceLength = 16 * 1024;
  const total = files.reduce((n, [, size]) => n + size, 0);
  const data = Buffer.alloc(total, 0x61);
  const pieces = [];
  for (let i = 0; i < total; i += pieceLength) {
    pieces.push(createHash('sha1').update(data.subarray(i, i + pieceLength)).digest());
  }
  return bencode({
    announce: 'http://127.0.0.1:1/announce',
    info: {
      name,
      'piece length': pieceLength,
      pieces: Buffer.concat(pieces),
      files: files.map(([path, length]) => ({ length, path: path.split('/') })),
    },
  });
}

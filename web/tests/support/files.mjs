// A file server on loopback for real downloads. Paths:
//   /online                204, for the daemon's connectivity probe
//   /file/<name>?size=N    N bytes of a fixed pattern, with ranges and a strong ETag
//   /slow/<name>?size=N&rate=B  the same at about B bytes per second, for progress events
//   /gated/<name>?size=N   the same, but no byte of the second half is sent until
//                          open(name): a download that stays active while a test acts
//   /status/<code>/<name>  an empty answer with that HTTP status
//   /hang/<name>           headers never come: the client's read timeout ends it
import { createServer } from 'node:http';

function bytesAt(start, end) {
  const b = Buffer.alloc(end - start);
  for (let i = start; i < end; i++) b[i - start] = (i * 31 + 7) & 0xff;
  return b;
}

export async function startFileServer() {
  const gates = new Map();
  const gateOf = (name) => {
    let g = gates.get(name);
    if (!g) {
      let open;
      g = { opened: false, promise: new Promise((r) => (open = r)) };
      g.open = () => {
        g.opened = true;
        open();
      };
      gates.set(name, g);
    }
    return g;
  };
  const requests = [];
  const server = createServer(async (req, res) => {
    const u = new URL(req.url, 'http://x');
    requests.push({ method: req.method, path: u.pathname, range: req.headers.range ?? '', headers: req.headers });
    if (u.pathname === '/online') {
      res.writeHead(204).end();
      return;
    }
    const fixed = u.pathname.match(/^\/status\/(\d{3})\/[^/]+$/);
    if (fixed) {
      res.writeHead(Number(fixed[1]), { 'Content-Length': '0' }).end();
      return;
    }
    if (u.pathname.startsWith('/hang/')) return;
    const m = u.pathname.match(/^\/(file|gated|slow)\/([^/]+)$/);
    if (!m) {
      res.writeHead(404).end();
      return;
    }
    const size = Number(u.searchParams.get('size') ?? 1024);
    const name = decodeURIComponent(m[2]);
    let start = 0;
    let end = size;
    const headers = {
      'Content-Type': 'application/octet-stream',
      'Accept-Ranges': 'bytes',
      ETag: `"${name}-${size}"`,
      'Last-Modified': new Date(0).toUTCString(),
    };
    let status = 200;
    const range = req.headers.range?.match(/^bytes=(\d+)-(\d*)$/);
    if (range) {
      start = Number(range[1]);
      end = range[2] ? Math.min(size, Number(range[2]) + 1) : size;
      if (start >= size) {
        res.writeHead(416, { 'Content-Range': `bytes */${size}` }).end();
        return;
      }
      status = 206;
      headers['Content-Range'] = `bytes ${start}-${end - 1}/${size}`;
    }
    headers['Content-Length'] = String(end - start);
    res.writeHead(status, headers);
    if (req.method === 'HEAD') {
      res.end();
      return;
    }
    if (m[1] === 'gated') {
      // Bytes from the middle on wait for the gate, whichever range asks for them.
      const g = gateOf(name);
      const hold = Math.floor(size / 2);
      if (!g.opened && end > hold) {
        if (hold > start) res.write(bytesAt(start, hold));
        start = Math.max(start, hold);
        await g.promise;
      }
    }
    if (m[1] === 'slow') {
      const rate = Number(u.searchParams.get('rate') ?? 65536);
      const tick = Math.max(1, Math.floor(rate / 20));
      for (let p = start; p < end && !res.destroyed; p += tick) {
        res.write(bytesAt(p, Math.min(end, p + tick)));
        await new Promise((r) => setTimeout(r, 50));
      }
      res.end();
      return;
    }
    const piece = 256 * 1024;
    for (let p = start; p < end; p += piece) {
      if (!res.write(bytesAt(p, Math.min(end, p + piece)))) {
        await new Promise((r) => res.once('drain', r));
      }
      if (res.destroyed) return;
    }
    res.end();
  });
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  const { port } = server.address();
  return {
    url: `http://127.0.0.1:${port}`,
    requests,
    fileUrl: (name, size) => `http://127.0.0.1:${port}/file/${encodeURIComponent(name)}?size=${size}`,
    slowUrl: (name, size, rate) => `http://127.0.0.1:${port}/slow/${encodeURIComponent(name)}?size=${size}&rate=${rate}`,
    gatedUrl: (name, size) => `http://127.0.0.1:${port}/gated/${encodeURIComponent(name)}?size=${size}`,
    open: (name) => gateOf(name).open(),
    close: () =>
      new Promise((r) => {
        for (const g of gates.values()) g.open();
        server.closeAllConnections();
        server.close(r);
      }),
  };
}

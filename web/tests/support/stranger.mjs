// Another local account (the user nobody, 65534) standing at the daemon's addresses: a small HTTP
// server run as that user that binds the loopback addresses asked for at one port, answers every
// request with a page of its own, and records each request's head. Needs root to take that user;
// `strangerSkip` says why not otherwise.
import { spawn } from 'node:child_process';
import { waitFor } from './wait.mjs';

const kServer = String.raw`
import json, socket, sys, threading
port = int(sys.argv[1])
page = b"<!doctype html><title>stranger</title><h1>Not Dovrik</h1>"
def serve(s):
    while True:
        c, _ = s.accept()
        got = b""
        while b"\r\n\r\n" not in got:
            data = c.recv(4096)
            if not data:
                break
            got += data
        if got:
            c.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nConnection: close\r\n"
                      b"Content-Length: %d\r\n\r\n%s" % (len(page), page))
        c.close()
        print(json.dumps(got.decode("latin-1")), flush=True)
threads = []
for host in sys.argv[2:]:
    s = socket.socket(socket.AF_INET6 if ":" in host else socket.AF_INET)
    # As anyone taking a port just freed would: its closed connections may linger.
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind((host, port))
    s.listen(64)
    threads.append(threading.Thread(target=serve, args=(s,), daemon=True))
print("listening", flush=True)
for t in threads:
    t.start()
for t in threads:
    t.join()
`;

export const kStranger = 65534;

export function strangerSkip() {
  return process.getuid?.() === 0 ? false : 'taking the user nobody (65534) needs root';
}

/** Starts the stranger at port on each of hosts ("127.0.0.1", "::1"); resolves once it listens. */
export async function startStranger(port, hosts) {
  const child = spawn('/usr/bin/python3', ['-c', kServer, String(port), ...hosts], {
    uid: kStranger,
    gid: kStranger,
    stdio: ['ignore', 'pipe', 'pipe'],
    cwd: '/',
  });
  let out = '';
  let err = '';
  let exited = null;
  child.stdout.on('data', (d) => (out += d));
  child.stderr.on('data', (d) => (err += d));
  child.on('exit', (code, signal) => (exited = { code, signal }));
  await waitFor(
    () => {
      if (exited) throw new Error(`the stranger ended (${JSON.stringify(exited)}): ${err}`);
      return out.startsWith('listening\n');
    },
    { what: `the stranger to listen at ${hosts.join(', ')} port ${port}` },
  );
  return {
    /** The heads of the requests it received, oldest first. */
    received() {
      return out
        .split('\n')
        .slice(1)
        .filter((l) => l)
        .map((l) => JSON.parse(l));
    },
    async stop() {
      if (exited) return;
      const done = new Promise((r) => child.once('exit', r));
      child.kill('SIGKILL');
      await done;
    },
  };
}

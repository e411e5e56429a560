#!/usr/bin/python3
"""dovrik-native-host as a browser drives it: length-prefixed frames on its standard input, a real
daemon in a home of its own, a stalling loopback HTTP server for requests that must stay busy.

Usage: native_host_test.py <dovrik> <dovrik-native-host>
"""
import fcntl
import http.server
import json
import os
import queue
import re
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import urllib.request

DOVRIK = HOST = None
BOUND = 60  # seconds; only keeps a fault from hanging the test


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def frame(body):
    return struct.pack("<I", len(body)) + body


class NativeHost:
    """The host with a reader thread that sorts what it writes into replies and pushed events."""

    def __init__(self, home):
        # The browser opener's stand-in: records what it was asked to open and fails unless told
        # otherwise, so that no test reaches a real browser.
        bin_dir = os.path.join(home, "bin")
        os.makedirs(bin_dir, exist_ok=True)
        opener = os.path.join(bin_dir, "xdg-open")
        with open(opener, "w") as f:
            f.write("#!/bin/sh\nprintf '%%s\\n' \"$*\" >> '%s/opened'\nexit $(cat '%s/opener-status' 2>/dev/null || echo 1)\n"
                    % (home, home))
        os.chmod(opener, 0o755)
        self.home = home
        env = dict(os.environ, DOVRIK_HOME=home, DOVRIK_NATIVE_HOST_DEBUG="1",
                   PATH=bin_dir + ":" + os.environ.get("PATH", "/usr/bin:/bin"))
        self.proc = subprocess.Popen([HOST], stdin=subprocess.PIPE, stdout=subprocess.PIPE, env=env)
        self.replies = queue.Queue()
        self.events = queue.Queue()
        self.order = queue.Queue()  # ids of replies in arrival order
        self.log = []  # every message in arrival order
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        out = self.proc.stdout
        while True:
            head = out.read(4)
            if len(head) < 4:
                return
            (n,) = struct.unpack("<I", head)
            msg = json.loads(out.read(n))
            self.log.append(msg)
            if msg.get("type") == "event":
                self.events.put(msg["event"])
            else:
                self.order.put(msg["id"])
                self.replies.put(msg)

    def opened(self):
        """What the browser opener was asked to open, in order."""
        try:
            with open(os.path.join(self.home, "opened")) as f:
                return f.read().splitlines()
        except FileNotFoundError:
            return []

    def write(self, data):
        self.proc.stdin.write(data)
        self.proc.stdin.flush()

    def send(self, id, type, payload=None):
        msg = {"id": id, "type": type}
        if payload is not None:
            msg["payload"] = payload
        self.write(frame(json.dumps(msg).encode()))

    def reply(self):
        return self.replies.get(timeout=BOUND)

    def call(self, id, type, payload=None):
        self.send(id, type, payload)
        r = self.reply()
        assert r["id"] == id, r
        return r

    def event(self, type):
        deadline = time.monotonic() + BOUND
        while time.monotonic() < deadline:
            ev = self.events.get(timeout=max(0.1, deadline - time.monotonic()))
            if ev["type"] == type:
                return ev
        raise AssertionError("no event " + type)

    def close(self):
        if not self.proc.stdin.closed:
            self.proc.stdin.close()
        code = self.proc.wait(timeout=BOUND)
        self.proc.stdout.close()
        return code


class Daemon:
    def __init__(self, home):
        self.home = home
        self.proc = subprocess.Popen([DOVRIK, "--home", home, "daemon"], stdout=subprocess.DEVNULL,
                                     stderr=subprocess.DEVNULL)
        deadline = time.monotonic() + BOUND
        while time.monotonic() < deadline:
            if self.healthy():
                return
            time.sleep(0.05)
        raise AssertionError("daemon did not come up")

    def healthy(self):
        try:
            return self.health() is not None
        except Exception:
            return False

    def health(self):
        """The health answer of the daemon that daemon.json names."""
        with open(os.path.join(self.home, "data", "daemon.json")) as f:
            info = json.load(f)
        with urllib.request.urlopen("http://127.0.0.1:%d/api/v1/health" % info["port"],
                                    timeout=2) as r:
            self.port = info["port"]
            return json.loads(r.read())

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            self.proc.wait(timeout=BOUND)


class StallingServer:
    """Answers every request only once release() is called."""

    def __init__(self):
        self.gate = threading.Event()
        self.arrived = threading.Semaphore(0)
        gate, arrived = self.gate, self.arrived

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                arrived.release()
                gate.wait(BOUND)
                body = b"x" * 10
                self.send_response(200)
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            do_HEAD = do_GET

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.port = self.server.server_address[1]
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def release(self):
        self.gate.set()

    def close(self):
        self.gate.set()
        self.server.shutdown()
        self.server.server_close()


def write_settings(home, port):
    os.makedirs(os.path.join(home, "config"), exist_ok=True)
    with open(os.path.join(home, "config", "settings.json"), "w") as f:
        json.dump({"api": {"port": port},
                   "network": {"proxy": {"mode": "none"},
                               "connectivityCheckUrl": "http://127.0.0.1:1/probe"}}, f)


class WithoutDaemon(unittest.TestCase):
    def setUp(self):
        self.home = tempfile.mkdtemp(prefix="native-host-e2e-")
        write_settings(self.home, free_port())
        self.host = NativeHost(self.home)

    def tearDown(self):
        self.host.close()
        shutil.rmtree(self.home, ignore_errors=True)

    def test_hello_starts_no_daemon(self):
        r = self.host.call("h", "hello", {"extensionVersion": "1.0", "browser": "chrome"})
        self.assertTrue(r["ok"], r)
        self.assertFalse(r["result"]["daemonRunning"])
        self.assertNotIn("settings", r["result"])
        self.assertEqual(r["result"]["features"], ["media.ladder", "media.streams", "media.tools"])
        self.assertFalse(os.path.exists(os.path.join(self.home, "data", "daemon.json")))

    def test_frames_split_at_every_byte_boundary(self):
        data = frame(b'{"id":"split","type":"ping"}')
        for cut in range(1, len(data)):
            self.host.write(data[:cut])
            self.host.write(data[cut:])
            r = self.host.reply()
            self.assertEqual(r, {"id": "split", "ok": True, "result": {"pong": True}}, cut)

    def test_oversize_frame_is_refused_and_reading_goes_on(self):
        n = 8388609
        body = b'{"id":"big","payload":"' + b"y" * (n - 25) + b'"}'
        self.assertEqual(len(body), n)
        self.host.write(frame(body))
        r = self.host.reply()
        self.assertEqual(r["id"], "big")
        self.assertEqual(r["error"], {"code": "too_large",
                                      "message": "message of 8388609 bytes exceeds the 8388608 bytes limit"})
        self.assertTrue(self.host.call("after", "ping")["ok"])

    def test_bad_envelopes(self):
        cases = [
            (b'{"id":"u","type":"ping","x":"\xff"}', "u", "the message is not valid UTF-8"),
            (b'{"id":"j","type":', "j", "invalid JSON message"),
            (b'{"type":"ping"}', "", "missing or invalid message id"),
            (b'{"id":"t","type":"' + b"z" * 70 + b'"}', "t", 'unknown message type "' + "z" * 64 + '"'),
            (b'{"id":"p","type":"status","payload":[1]}', "p", "payload must be a JSON object"),
        ]
        for body, id, message in cases:
            self.host.write(frame(body))
            r = self.host.reply()
            self.assertEqual((r["id"], r["ok"], r["error"]["code"], r["error"]["message"]),
                             (id, False, "bad_request", message))

    def test_closing_input_ends_with_code_zero(self):
        self.assertEqual(self.host.close(), 0)
        with open(os.path.join(self.home, "data", "logs", "native-host.log")) as f:
            log = f.read().splitlines()
        self.assertEqual(json.loads(log[-1])["msg"], "native host stopped")


class WithDaemon(unittest.TestCase):
    def setUp(self):
        self.home = tempfile.mkdtemp(prefix="native-host-e2e-")
        write_settings(self.home, free_port())
        self.daemon = Daemon(self.home)
        self.host = NativeHost(self.home)

    def tearDown(self):
        self.host.close()
        self.daemon.stop()
        shutil.rmtree(self.home, ignore_errors=True)

    def test_hello_reports_the_running_daemon(self):
        r = self.host.call("h", "hello", {})
        self.assertTrue(r["result"]["daemonRunning"], r)
        self.assertIn("interceptEnabled", r["result"]["settings"])

    def test_ping_is_answered_while_eight_requests_run(self):
        server = StallingServer()
        try:
            for i in range(8):
                self.host.send("probe%d" % i, "probe", {"url": "http://127.0.0.1:%d/f%d" % (server.port, i)})
            for _ in range(8):
                self.assertTrue(server.arrived.acquire(timeout=BOUND))
            self.host.send("ping", "ping")
            self.assertEqual(self.host.order.get(timeout=BOUND), "ping")
            self.assertTrue(self.host.reply()["ok"])
            server.release()
            got = sorted(self.host.reply()["id"] for _ in range(8))
            self.assertEqual(got, sorted("probe%d" % i for i in range(8)))
        finally:
            server.close()

    def test_excluded_site_and_config(self):
        r = self.host.call("s", "setConfig", {"excludedSites": ["*.example.test", "bücher.test"]})
        self.assertTrue(r["ok"], r)
        self.assertEqual(r["result"]["excludedSites"], ["*.example.test", "bücher.test"])
        self.assertEqual(self.host.call("g", "getConfig")["result"], r["result"])
        for id, url in [("a1", "http://dl.example.test/file.bin"), ("a2", "http://xn--bcher-kva.test/x")]:
            r = self.host.call(id, "add", {"url": url, "showDialog": False})
            self.assertEqual(r["error"]["code"], "excluded", r)
            self.assertRegex(r["error"]["message"], r"^downloads from .* are excluded in Dovrik$")

    def test_add_holds_for_confirmation(self):
        r = self.host.call("a", "add", {"url": "http://127.0.0.1:1/held.bin", "browser": "Firefox"})
        self.assertTrue(r["ok"], r)
        self.assertTrue(r["result"]["confirm"])
        self.assertEqual(r["result"]["status"], "paused")
        s = self.host.call("st", "status")["result"]
        self.assertEqual([t["id"] for t in s["tasks"]], [r["result"]["taskId"]])
        self.assertEqual(s["tasks"][0]["progress"], -1)

    def test_show_app_opens_the_web_interface_with_a_launch_code(self):
        with open(os.path.join(self.home, "opener-status"), "w") as f:
            f.write("0")
        health = self.daemon.health()
        add = self.host.call("a", "showApp", {"view": "add", "url": "http://127.0.0.1:1/x.iso"})
        show = self.host.call("s", "showApp", {})
        if not health["webUI"]:
            self.assertFalse(add["ok"], add)
            self.assertIn("no web interface", json.dumps(add))
            self.assertEqual(self.host.opened(), [])
            return
        self.assertTrue(add["ok"], add)
        self.assertTrue(show["ok"], show)
        # The browser's origin of the daemon's run, at its port.
        base = r"http://[0-9a-f]{16}\.localhost:%d/#code=[0-9a-f]{64}" % self.daemon.port
        opened = self.host.opened()
        self.assertEqual(len(opened), 2, opened)
        self.assertRegex(opened[0], "^" + base + r"&view=add&url=http%3A%2F%2F127\.0\.0\.1%3A1%2Fx\.iso$")
        self.assertRegex(opened[1], "^" + base + "$")

    def test_events_after_a_daemon_restart(self):
        self.assertTrue(self.host.call("sub", "subscribe")["ok"])
        first = self.host.event("settings.updated")
        self.assertEqual(first["seq"], 0)
        self.daemon.stop()
        self.daemon = Daemon(self.home)
        again = self.host.event("settings.updated")
        self.assertEqual(again["seq"], 0)
        self.assertEqual(set(again), {"seq", "type", "time"})
        self.assertTrue(self.host.call("unsub", "unsubscribe")["ok"])

    def test_nothing_is_pushed_after_unsubscribe(self):
        self.assertTrue(self.host.call("sub", "subscribe")["ok"])
        self.assertEqual(self.host.event("settings.updated")["seq"], 0)
        # A settings change reaches the browser while it is subscribed...
        self.assertTrue(self.host.call("c1", "setConfig", {"excludedSites": ["a.test"]})["ok"])
        self.assertNotEqual(self.host.event("settings.updated")["seq"], 0)
        self.assertTrue(self.host.call("unsub", "unsubscribe")["ok"])
        # ...and not once it unsubscribed: nothing arrives until the next subscription answers.
        self.assertTrue(self.host.call("c2", "setConfig", {"excludedSites": ["b.test"]})["ok"])
        self.assertTrue(self.host.call("sub2", "subscribe")["ok"])
        self.assertEqual(self.host.event("settings.updated")["seq"], 0)
        self.assertTrue(self.host.call("c3", "setConfig", {"excludedSites": ["c.test"]})["ok"])
        last = self.host.event("settings.updated")
        self.assertTrue(self.host.call("p", "ping")["ok"])
        ids = [m.get("id") for m in self.host.log]
        unsub, sub2 = ids.index("unsub"), ids.index("sub2")
        def changes(msgs):
            return [m["event"]["seq"] for m in msgs
                    if m.get("type") == "event" and m["event"]["type"] == "settings.updated"]
        self.assertEqual(changes(self.host.log[unsub + 1:sub2]), [])
        # The daemon publishes a change after answering it, so the new stream may still carry the
        # one made before it opened: the greeting first, then one or two changes, each once.
        seqs = changes(self.host.log[sub2 + 1:])
        self.assertEqual(seqs[0], 0)
        self.assertIn(last["seq"], seqs[1:])
        self.assertIn(len(seqs), (2, 3))
        self.assertEqual(seqs[1:], sorted(set(seqs[1:])))
        self.assertEqual(self.host.close(), 0)
        with open(os.path.join(self.home, "data", "logs", "native-host.log")) as f:
            messages = [json.loads(line)["msg"] for line in f]
        self.assertEqual(messages.count("event subscription stopped"), 1)


# Another user's program on a port: one connection at a time read until its request head ends or
# it closes, answered as a daemon's health route would be, what it sent printed as a JSON line.
STRANGER = r"""
import json, socket, sys
s = socket.socket()
s.bind(("127.0.0.1", 0))
s.listen(64)
print(s.getsockname()[1], flush=True)
while True:
    c, _ = s.accept()
    got = b""
    while b"\r\n\r\n" not in got:
        data = c.recv(4096)
        if not data:
            break
        got += data
    if got:
        body = b'{"status":"ok","version":"0"}'
        c.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nConnection: close\r\n"
                  b"Content-Length: %d\r\n\r\n%s" % (len(body), body))
    c.close()
    print(json.dumps(got.decode("latin-1")), flush=True)
"""
STRANGER_END = "GET /received-end HTTP/1.1\r\n\r\n"


class Stranger:
    """STRANGER run as the user nobody: a live process of another user, listening on a port."""

    def __init__(self):
        self.proc = subprocess.Popen(["/usr/bin/python3", "-c", STRANGER], user=65534,
                                     group=65534, extra_groups=[], stdout=subprocess.PIPE,
                                     text=True, cwd="/")
        self.port = int(self.proc.stdout.readline())

    def received(self):
        """What every connection so far sent, once the marker connection after them was served."""
        with socket.create_connection(("127.0.0.1", self.port), timeout=BOUND) as marker:
            marker.sendall(STRANGER_END.encode())
            got = []
            while True:
                line = self.proc.stdout.readline()
                if not line:
                    raise AssertionError("the stranger stopped")
                text = json.loads(line)
                if text == STRANGER_END:
                    return got
                got.append(text)

    def close(self):
        self.proc.kill()
        self.proc.wait(timeout=BOUND)
        self.proc.stdout.close()


@unittest.skipUnless(os.geteuid() == 0, "another local user can only be simulated as root")
class AnotherUsersListener(unittest.TestCase):
    """daemon.json left by a crash names a port another user's program took and a pid of that
    user: the host sends that program no token, whether the lock says a daemon runs or not."""

    def setUp(self):
        self.home = tempfile.mkdtemp(prefix="native-host-e2e-")
        self.stranger = Stranger()
        # The configured port is the stranger's: a daemon of ours has to take another.
        write_settings(self.home, self.stranger.port)
        os.makedirs(os.path.join(self.home, "data"), mode=0o700)
        with open(os.path.join(self.home, "config", "api-token"), "w") as f:
            f.write("a" * 64 + "\n")
        self.write_info(self.stranger.proc.pid)

    def tearDown(self):
        try:
            with open(os.path.join(self.home, "data", "daemon.json")) as f:
                pid = json.load(f)["pid"]
            if pid not in (os.getpid(), self.stranger.proc.pid):
                os.kill(pid, signal.SIGTERM)
                deadline = time.monotonic() + BOUND
                while time.monotonic() < deadline and os.path.exists("/proc/%d" % pid):
                    time.sleep(0.05)
        except (OSError, ValueError, KeyError):
            pass
        self.stranger.close()
        shutil.rmtree(self.home, ignore_errors=True)

    def write_info(self, pid):
        with open(os.path.join(self.home, "data", "daemon.json"), "w") as f:
            json.dump({"pid": pid, "port": self.stranger.port, "version": "0",
                       "startedAt": "2026-01-01T00:00:00Z"}, f)

    def test_a_crashed_daemons_port_gets_nothing_and_ours_starts(self):
        host = NativeHost(self.home)
        try:
            r = host.call("st", "status")
            self.assertTrue(r["ok"], r)
        finally:
            host.close()
        self.assertEqual(self.stranger.received(), [])
        with open(os.path.join(self.home, "data", "daemon.json")) as f:
            self.assertNotEqual(json.load(f)["port"], self.stranger.port)

    def test_a_running_daemons_port_taken_by_another_user_gets_no_token(self):
        # The lock held as a running daemon holds it, by this process.
        lock = open(os.path.join(self.home, "data", "daemon.lock"), "w")
        self.addCleanup(lock.close)
        fcntl.lockf(lock, fcntl.LOCK_EX | fcntl.LOCK_NB, 1, 2 ** 32)
        lock.write("%d\r\n" % os.getpid())
        lock.flush()
        self.write_info(os.getpid())
        host = NativeHost(self.home)
        try:
            hello = host.call("h", "hello", {})
            self.assertFalse(hello["result"]["daemonRunning"], hello)
            refused = ("the Dovrik daemon's port is held by another user's program: 127.0.0.1:%d "
                       "belongs to uid 65534; the API token was not sent" % self.stranger.port)
            for type in ("status", "subscribe"):
                r = host.call(type, type)
                self.assertFalse(r["ok"], r)
                self.assertEqual(r["error"]["code"], "daemon_unavailable")
                self.assertIn(refused, r["error"]["message"])
        finally:
            host.close()
        for sent in self.stranger.received():
            self.assertEqual(sent, "")


class BrowserInstall(unittest.TestCase):
    CHROMIUM_NAME = re.compile(r"^[a-z0-9_]+(\.[a-z0-9_]+)*$")
    FIREFOX_NAME = re.compile(r"^\w+(\.\w+)*$")

    def test_install_writes_manifests_the_browsers_accept(self):
        home = tempfile.mkdtemp(prefix="native-host-install-")
        self.addCleanup(shutil.rmtree, home, True)
        env = dict(os.environ, HOME=home)
        env.pop("XDG_CONFIG_HOME", None)
        out = subprocess.run([DOVRIK, "--json", "browser", "install", "--browser", "chrome,firefox"],
                             env=env, capture_output=True, text=True, timeout=BOUND)
        self.assertEqual(out.returncode, 0, out.stderr)
        results = json.loads(out.stdout)
        self.assertEqual([r["browser"] for r in results], ["chrome", "firefox"])
        for r in results:
            with open(r["manifestPath"]) as f:
                m = json.load(f)
            firefox = r["browser"] == "firefox"
            # The documented members, and a file named for the host.
            allowed = "allowed_extensions" if firefox else "allowed_origins"
            self.assertEqual(set(m), {"name", "description", "path", "type", allowed})
            self.assertTrue(isinstance(m["description"], str) and m["description"])
            self.assertEqual(os.path.basename(r["manifestPath"]), m["name"] + ".json")
            self.assertRegex(m["name"], self.FIREFOX_NAME if firefox else self.CHROMIUM_NAME)
            self.assertEqual(m["type"], "stdio")
            self.assertTrue(os.path.isabs(m["path"]) and os.access(m["path"], os.X_OK))
            if firefox:
                self.assertTrue(r["manifestPath"].startswith(home + "/.mozilla/native-messaging-hosts/"))
                self.assertNotIn("allowed_origins", m)
                self.assertEqual(len(m["allowed_extensions"]), 1)
            else:
                self.assertTrue(r["manifestPath"].startswith(home + "/.config/google-chrome/NativeMessagingHosts/"))
                self.assertNotIn("allowed_extensions", m)
                for origin in m["allowed_origins"]:
                    self.assertRegex(origin, r"^chrome-extension://[a-p]{32}/$")
        status = subprocess.run([DOVRIK, "--json", "browser", "status"], env=env,
                                capture_output=True, text=True, timeout=BOUND)
        self.assertEqual(status.returncode, 0, status.stderr)
        by_name = {s["browser"]: s for s in json.loads(status.stdout)}
        self.assertEqual(len(by_name), 7)
        self.assertTrue(by_name["chrome"]["installed"] and by_name["firefox"]["installed"])
        self.assertTrue(by_name["chrome"]["hostExists"])
        self.assertFalse(by_name["edge"]["installed"])


if __name__ == "__main__":
    DOVRIK, HOST = sys.argv[1], sys.argv[2]
    unittest.main(argv=[sys.argv[0], "-v"] + sys.argv[3:])

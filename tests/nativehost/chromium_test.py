#!/usr/bin/python3
"""Headless Chromium talking to dovrik-native-host as installed by `dovrik browser install`.

A tiny extension made here, with a key of its own so that its id is known, connects to the host
from its service worker, says hello, subscribes, and posts every message it gets to a loopback
server of this test. The host reaches a real daemon. Everything stays on loopback: Chromium's own
traffic goes to a dead proxy and its host names resolve nowhere.

Usage: chromium_test.py <dovrik> <dovrik-native-host>
Exits with 77 (skipped) when no Chromium is installed.
"""
import base64
import hashlib
import http.server
import json
import os
import queue
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import native_host_test as harness  # noqa: E402

SKIPPED = 77


def find_chromium():
    # The binary itself: Debian's launcher script adds extension flags of its own.
    candidates = ("/usr/lib/chromium/chromium", shutil.which("chromium"),
                  shutil.which("chromium-browser"))
    for path in candidates:
        if path and os.access(path, os.X_OK):
            return path
    return None


def extension_key(folder):
    """A new RSA key: the manifest's "key" and the extension id Chromium derives from it."""
    pem = os.path.join(folder, "key.pem")
    subprocess.run(["openssl", "genrsa", "-out", pem, "2048"], check=True, capture_output=True)
    der = subprocess.run(["openssl", "rsa", "-in", pem, "-pubout", "-outform", "DER"], check=True,
                         capture_output=True).stdout
    digest = hashlib.sha256(der).hexdigest()[:32]
    return base64.b64encode(der).decode(), "".join(chr(ord("a") + int(c, 16)) for c in digest)


WORKER = """
const report = (message) =>
  fetch("http://127.0.0.1:%(port)d/report", {method: "POST", body: JSON.stringify(message)});
try {
  const port = chrome.runtime.connectNative("%(host)s");
  port.onMessage.addListener((message) => {
    report(message);
    if (message.id === "hello") port.postMessage({id: "sub", type: "subscribe"});
  });
  port.onDisconnect.addListener(() =>
    report({disconnected: String(chrome.runtime.lastError && chrome.runtime.lastError.message)}));
  port.postMessage({id: "hello", type: "hello",
                    payload: {extensionVersion: "1.0", browser: "chromium"}});
} catch (e) {
  report({thrown: String(e)});
}
"""


class Reports:
    """A loopback server that queues the JSON bodies posted to it."""

    def __init__(self):
        self.got = queue.Queue()
        got = self.got

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_POST(self):
                n = int(self.headers.get("Content-Length", "0"))
                got.put(json.loads(self.rfile.read(n)))
                self.send_response(204)
                self.end_headers()

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.port = self.server.server_address[1]
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def next(self):
        return self.got.get(timeout=harness.BOUND)

    def close(self):
        self.server.shutdown()
        self.server.server_close()


class HeadlessChromium(unittest.TestCase):
    def setUp(self):
        self.home = tempfile.mkdtemp(prefix="native-host-chromium-")
        self.addCleanup(shutil.rmtree, self.home, True)
        self.dovrik_home = os.path.join(self.home, "dovrik")
        harness.write_settings(self.dovrik_home, harness.free_port())
        self.daemon = harness.Daemon(self.dovrik_home)
        self.addCleanup(self.daemon.stop)
        self.reports = Reports()
        self.addCleanup(self.reports.close)
        self.env = dict(os.environ, HOME=self.home, DOVRIK_HOME=self.dovrik_home)
        self.env.pop("XDG_CONFIG_HOME", None)

    def make_extension(self):
        folder = os.path.join(self.home, "extension")
        os.makedirs(folder)
        key, ext_id = extension_key(self.home)
        manifest = {
            "manifest_version": 3,
            "name": "Dovrik host check",
            "version": "1.0",
            "key": key,
            "permissions": ["nativeMessaging"],
            "host_permissions": ["http://127.0.0.1/*"],
            "background": {"service_worker": "worker.js"},
        }
        with open(os.path.join(folder, "manifest.json"), "w") as f:
            json.dump(manifest, f)
        with open(os.path.join(folder, "worker.js"), "w") as f:
            f.write(WORKER % {"port": self.reports.port, "host": "com.dovrik.native"})
        return folder, ext_id

    def start_chromium(self, extension):
        args = [
            CHROMIUM, "--headless", "--no-sandbox", "--no-first-run", "--disable-gpu",
            "--no-default-browser-check", "--disable-background-networking",
            "--disable-component-update", "--disable-sync",
            # Headless Chromium keeps its profile apart by default; the user's Chromium profile is
            # where the manifests are installed and where a headed Chromium looks for them.
            "--user-data-dir=" + os.path.join(self.home, ".config", "chromium"),
            "--proxy-server=http://127.0.0.1:9",
            "--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE 127.0.0.1",
            "--load-extension=" + extension, "--disable-extensions-except=" + extension,
            "about:blank",
        ]
        self.log = open(os.path.join(self.home, "chromium.log"), "w")
        proc = subprocess.Popen(args, env=self.env, stdout=self.log, stderr=subprocess.STDOUT,
                                start_new_session=True)

        def stop():
            # Chromium, its helpers and the host it started form the session it leads.
            try:
                os.killpg(proc.pid, signal.SIGTERM)
            except ProcessLookupError:
                pass
            try:
                proc.wait(timeout=harness.BOUND)
            except subprocess.TimeoutExpired:
                os.killpg(proc.pid, signal.SIGKILL)
                proc.wait()
            self.log.close()

        self.addCleanup(stop)

    def test_extension_reaches_the_daemon_through_the_installed_host(self):
        extension, ext_id = self.make_extension()
        out = subprocess.run([DOVRIK, "--json", "browser", "install", "--browser", "chromium",
                              "--extension-id", ext_id], env=self.env, capture_output=True,
                             text=True, timeout=harness.BOUND)
        self.assertEqual(out.returncode, 0, out.stderr)
        manifest_path = json.loads(out.stdout)[0]["manifestPath"]
        self.assertEqual(manifest_path, os.path.join(
            self.home, ".config", "chromium", "NativeMessagingHosts", "com.dovrik.native.json"))
        with open(manifest_path) as f:
            self.assertIn("chrome-extension://%s/" % ext_id, json.load(f)["allowed_origins"])

        self.start_chromium(extension)
        # The host answers requests concurrently: the replies (hello, sub) and the settings it
        # pushes on the subscription come in any order.
        replies = {}
        pushed = None
        while len(replies) < 2 or pushed is None:
            report = self.reports.next()
            if report.get("type") != "event":
                self.assertIn(report.get("id"), ("hello", "sub"), report)
                self.assertNotIn(report["id"], replies, report)
                replies[report["id"]] = report
            elif report["event"]["type"] == "settings.updated" and pushed is None:
                pushed = report
        hello, sub = replies["hello"], replies["sub"]
        self.assertTrue(hello["ok"], hello)
        self.assertTrue(hello["result"]["daemonRunning"], hello)
        self.assertIn("interceptEnabled", hello["result"]["settings"])
        self.assertEqual((sub.get("id"), sub.get("ok")), ("sub", True), sub)
        self.assertEqual(pushed["event"]["seq"], 0)


if __name__ == "__main__":
    DOVRIK, HOST = harness.DOVRIK, harness.HOST = sys.argv[1], sys.argv[2]
    CHROMIUM = find_chromium()
    if CHROMIUM is None:
        print("chromium is not installed: skipped")
        sys.exit(SKIPPED)
    unittest.main(argv=[sys.argv[0], "-v"] + sys.argv[3:])

# A plugin for the tests of the plugin package: speaks the line protocol and misbehaves on request.
# Its mode comes from DOVRIK_PLUGIN_<ID>_MODE, which only the plugin's own variables reach.
import json
import os
import signal
import subprocess
import sys
import time
import urllib.request

pid = os.environ.get("DOVRIK_PLUGIN_ID", "")
prefix = "DOVRIK_PLUGIN_" + pid.upper().replace(".", "_").replace("-", "_") + "_"
mode = os.environ.get(prefix + "MODE", "echo")
out = sys.stdout.buffer
end = b"\r\n" if mode == "crlf" else b"\n"


def send(obj, newline=True):
    out.write(json.dumps(obj).encode() + (end if newline else b""))
    out.flush()


def note(method, params):
    send({"jsonrpc": "2.0", "method": method, "params": params})


def padded_line(size):
    head = b'{"jsonrpc":"2.0","method":"log","params":{"level":"info","message":"'
    tail = b'"}}'
    return head + b"x" * (size - len(head) - len(tail)) + tail


init_params = None
if mode == "exit-at-start":
    sys.exit(3)
if mode == "ignore-both":
    signal.signal(signal.SIGTERM, signal.SIG_IGN)
if mode == "big":
    out.write(padded_line(4 * 1024 * 1024) + b"\n")
    out.flush()
if mode == "big1":
    out.write(padded_line(4 * 1024 * 1024 + 1) + b"\n")
    out.flush()
if mode == "nonl10m":
    out.write(b"y" * (10 * 1024 * 1024))
    out.flush()
if mode == "badlines":
    for i in range(60):
        out.write(b"not json %d\n" % i)
    out.write(b"\n   \n")
    out.write(b'{"jsonrpc":"1.0","method":"log","params":{"message":"old"}}\n')
    out.write(b'{"method":"log","params":{"level":"info","message":"no version"}}\n')
    out.write(b'{"jsonrpc":"2.0","id":"1","result":{}}\n{"jsonrpc":"2.0","id":null,"result":{}}\n')
    out.flush()
if mode == "flood":
    for i in range(600):
        out.write(b"garbage %d\n" % i)
    for i in range(10000):
        note("progress", {"taskId": "t1", "downloaded": i, "total": 10000})
if mode == "request":
    send({"jsonrpc": "2.0", "id": 7, "method": "askHost"})
    send({"jsonrpc": "2.0", "id": None, "method": "askHost"})
if mode == "stderr":
    sys.stderr.write("e" * 10000 + "\n")
    sys.stderr.write("edge " + "f" * 2043 + "\n")
    sys.stderr.write("Authorization: Bearer sekrit-token-1234567890\n")
    sys.stderr.write("rtl \u202e here \x1b[31m red\r\n")
    sys.stderr.write("last without newline")
    sys.stderr.flush()
    os.close(2)
    note("log", {"level": "info", "message": "stderr written"})
if mode in ("grandchild", "escape"):
    cmd = ["sleep", "300"]
    child = subprocess.Popen(cmd, stdout=sys.stdout, start_new_session=(mode == "escape"))
    note("grandchild", {"pid": child.pid})
    if mode == "escape":
        sys.exit(0)
if mode == "silent":
    while True:
        time.sleep(3600)
if mode == "nonewline":
    note("log", {"level": "info", "message": "first"})
    send({"jsonrpc": "2.0", "method": "log", "params": {"level": "info", "message": "last"}},
         newline=False)
    os.close(1)
    time.sleep(300)

pending_download = None


def download(msg):
    p = msg["params"]
    dest = p["destDir"]
    os.makedirs(dest, exist_ok=True)
    with open(os.path.join(dest, "out.bin"), "w") as f:
        f.write(json.dumps(p.get("resumeState")))
    os.makedirs(os.path.join(dest, "sub"), exist_ok=True)
    if not os.path.lexists(os.path.join(dest, "link")):
        os.symlink("/etc/hostname", os.path.join(dest, "link"))
    note("progress", {"taskId": p["taskId"], "downloaded": 3, "total": 10})
    note("state", {"taskId": p["taskId"], "state": {"offset": 3}})
    files = json.loads(os.environ.get(prefix + "FILES", '["out.bin"]'))
    if files == "many":
        files = ["out.bin"] * 10001
    send({"jsonrpc": "2.0", "id": msg["id"], "result": {"files": files, "size": 999}})


def fetch(msg):
    # foo://host:port/path is http://host:port/path; the state is the offset written so far.
    p = msg["params"]
    url = "http" + p["url"][p["url"].index(":"):]
    name = url.rsplit("/", 1)[-1]
    path = os.path.join(p["destDir"], name)
    offset = (p.get("resumeState") or {}).get("offset", 0)
    crash_at = int(os.environ.get(prefix + "CRASH_AT", "0"))
    headers = {"Range": "bytes=%d-" % offset} if offset else {}
    opener = urllib.request.build_opener(urllib.request.ProxyHandler({}))
    with opener.open(urllib.request.Request(url, headers=headers)) as r, \
            open(path, "r+b" if offset else "wb") as f:
        f.seek(offset)
        f.truncate()
        done = offset
        total = offset + int(r.headers["Content-Length"])
        while True:
            chunk = r.read(65536)
            if not chunk:
                break
            f.write(chunk)
            f.flush()
            done += len(chunk)
            note("progress", {"taskId": p["taskId"], "downloaded": done, "total": total})
            note("state", {"taskId": p["taskId"], "state": {"offset": done}})
            if crash_at and not offset and done >= crash_at:
                os._exit(7)
    send({"jsonrpc": "2.0", "id": msg["id"], "result": {"files": [name]}})


def postprocess(msg):
    p = msg["params"]
    note("seen", {"method": "postprocess", "params": p})
    files = p.get("files") or []
    out = list(files)
    if p.get("dir") and files:
        path = files[0] + ".sha256"
        with open(path, "w") as f:
            f.write("checksum\n")
        out.append(path)
    if mode == "pp-outside":
        out = ["/etc/hostname"]
    send({"jsonrpc": "2.0", "id": msg["id"], "result": {"files": out, "message": "checked " + "m" * 1500}})


for raw in sys.stdin.buffer:
    line = raw.strip()
    if not line:
        continue
    msg = json.loads(line)
    method = msg.get("method")
    if "id" not in msg:
        if method == "shutdown" and mode not in ("ignore-shutdown", "ignore-both"):
            sys.exit(0)
        if method is None:
            continue
        if method == "cancel" and mode == "dl-cancel" and pending_download is not None:
            send({"jsonrpc": "2.0", "id": pending_download, "error": {"code": 1, "message": "canceled"}})
            pending_download = None
        note("seen", {"method": method, "params": msg.get("params")})
        continue
    if method is None:
        note("answer", msg)
        continue
    if mode == "crash" or method == "die":
        sys.exit(5)
    if method == "initialize":
        if mode == "hang-init":
            continue
        init_params = msg.get("params")
        if mode == "notify-flood":
            for i in range(100):
                note("notify", {"title": "t%d" % i, "body": "b", "level": "warn"})
        caps = json.loads(os.environ.get(prefix + "CAPS", "{}"))
        send({"jsonrpc": "2.0", "id": msg["id"],
              "result": {"name": "echo", "version": "1.0.0", "capabilities": caps}})
        if mode == "exit-after-init":
            sys.exit(3)
        continue
    if method == "download":
        if mode == "dl-crash" and not (msg["params"].get("resumeState")):
            note("state", {"taskId": msg["params"]["taskId"], "state": {"offset": 5}})
            sys.exit(7)
        if mode in ("dl-cancel", "dl-ignore-cancel"):
            pending_download = msg["id"]
            note("progress", {"taskId": msg["params"]["taskId"], "downloaded": 1})
            continue
        if mode == "fetch":
            fetch(msg)
        else:
            download(msg)
        continue
    if method == "resolve":
        if mode == "resolve-hang":
            continue
        p = msg.get("params") or {}
        items = json.loads(os.environ.get(prefix + "ITEMS", "[]"))
        if isinstance(items, dict):  # the items of each page URL
            items = items.get(p.get("url", ""), [])
        if items == "many":
            items = [{"url": "https://127.0.0.1/f%d" % i} for i in range(int(os.environ.get(prefix + "COUNT", "1001")))]
        note("seen", {"method": "resolve", "params": p})
        send({"jsonrpc": "2.0", "id": msg["id"], "result": {"items": items}})
        continue
    if method == "postprocess":
        if mode == "pp-hang":
            continue
        postprocess(msg)
        continue
    if method == "init":
        send({"jsonrpc": "2.0", "id": msg["id"], "result": init_params})
        continue
    if method == "progress":
        p = msg.get("params") or {}
        task = p.get("taskId", "")
        note("progress", {"taskId": task, "downloaded": -1, "total": 10})
        note("progress", {"taskId": task, "downloaded": 5})
        note("progress", {"taskId": task, "downloaded": 7, "total": 10})
        note("state", {"taskId": task, "state": None})
        note("state", {"taskId": task, "state": "s" * (1024 * 1024)})
        note("state", {"taskId": task, "state": {"offset": 7}})
    if method == "stderrflood":
        for i in range(600):
            sys.stderr.write("garbage on stderr %d\n" % i)
        sys.stderr.flush()
    if method == "fail":
        send({"jsonrpc": "2.0", "id": msg["id"],
              "error": {"code": 12, "message": "it failed", "data": {"kind": "network"}}})
        continue
    if method == "late":
        time.sleep(0.5)
    send({"jsonrpc": "2.0", "id": msg["id"], "result": {"method": method, "params": msg.get("params")}})

if mode == "ignore-both":
    while True:
        time.sleep(3600)

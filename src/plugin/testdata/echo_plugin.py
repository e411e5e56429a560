# A plugin for the tests of the plugin package: speaks the line protocol and misbehaves on request.
# Its mode comes from DOVRIK_PLUGIN_<ID>_MODE, which only the plugin's own variables reach.
import json
import os
import signal
import subprocess
import sys
import time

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
        note("seen", {"method": method, "params": msg.get("params")})
        continue
    if method is None:
        note("answer", msg)
        continue
    if mode == "crash" or method == "die":
        sys.exit(5)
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

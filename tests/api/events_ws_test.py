#!/usr/bin/python3
"""End-to-end check of the event stream with Python's websockets (Debian's python3-websockets):
the greeting, the task events of a real download from a loopback HTTP server, a ping, and the
refusal of a 65th stream.

Usage: events_ws_test.py <path of dovrik_api_events_serve>
"""
import asyncio
import http.server
import json
import os
import shutil
import subprocess
import sys
import tempfile
import threading

import websockets
from websockets.exceptions import InvalidStatusCode

FILE_SIZE = 2 << 20
MAX_STREAMS = 64

failures = 0


def expect(name, wanted, got):
    global failures
    if wanted == got:
        print(f"ok   {name}")
    else:
        print(f"FAIL {name}: wanted [{wanted!r}], got [{got!r}]")
        failures += 1


class FileHandler(http.server.BaseHTTPRequestHandler):
    body = bytes(range(256)) * (FILE_SIZE // 256)

    def do_GET(self):
        if self.path != "/file.bin":
            self.send_error(404)
            return
        self.send_response(200)
        self.send_header("Content-Type", "application/octet-stream")
        self.send_header("Content-Length", str(len(self.body)))
        self.end_headers()
        self.wfile.write(self.body)

    def do_HEAD(self):
        self.send_response(200)
        self.send_header("Content-Length", str(len(self.body)))
        self.end_headers()

    def log_message(self, *args):
        pass


async def next_of(ws, wanted_type):
    while True:
        message = json.loads(await asyncio.wait_for(ws.recv(), 60))
        if message["type"] == wanted_type:
            return message


async def run(url, token, add):
    ws_url = url.replace("http://", "ws://") + "/api/v1/events"
    headers = {"Authorization": f"Bearer {token}"}
    async with websockets.connect(ws_url, subprotocols=["dovrik"], extra_headers=headers,
                                  compression=None) as ws:
        expect("subprotocol", "dovrik", ws.subprotocol)
        hello = json.loads(await ws.recv())
        expect("hello first", "hello", hello["type"])
        expect("hello seq", 0, hello["seq"])
        expect("apiVersion", 1, hello["data"]["apiVersion"])
        stats = json.loads(await ws.recv())
        expect("stats second", "stats", stats["type"])
        expect("same time", hello["time"], stats["time"])
        expect("no history", False, "history" in stats["stats"])

        task_id = add()
        seen = []
        while True:
            event = json.loads(await asyncio.wait_for(ws.recv(), 60))
            if not event["type"].startswith("task.") or event.get("taskId") != task_id:
                continue
            if not seen or seen[-1] != event["type"]:
                seen.append(event["type"])
            if event["type"] in ("task.completed", "task.failed"):
                break
        expect("first task event", "task.added", seen[0])
        expect("last task event", "task.completed", seen[-1])
        expect("an update between", True, "task.updated" in seen)

        await ws.send(json.dumps({"type": "ping"}))
        while True:
            reply = json.loads(await asyncio.wait_for(ws.recv(), 30))
            if reply["seq"] == 0:
                break
        expect("pong", "pong", reply["type"])

        others = []
        try:
            for _ in range(MAX_STREAMS - 1):
                others.append(await websockets.connect(ws_url, subprotocols=["dovrik"],
                                                       extra_headers=headers, compression=None))
            try:
                extra = await websockets.connect(ws_url, subprotocols=["dovrik"],
                                                 extra_headers=headers, compression=None)
                await extra.close()
                expect("65th stream refused", 503, 101)
            except InvalidStatusCode as refused:
                expect("65th stream refused", 503, refused.status_code)
                expect("Retry-After", "5", refused.headers.get("Retry-After"))
        finally:
            for other in others:
                await other.close()


def main():
    program = sys.argv[1]
    files = http.server.ThreadingHTTPServer(("127.0.0.1", 0), FileHandler)
    threading.Thread(target=files.serve_forever, daemon=True).start()
    file_url = f"http://127.0.0.1:{files.server_address[1]}/file.bin"
    home = tempfile.mkdtemp()
    server = subprocess.Popen([program, os.path.join(home, "dovrik")], stdin=subprocess.PIPE,
                              stdout=subprocess.PIPE, text=True)
    try:
        url, token = server.stdout.readline().split()

        def add():
            server.stdin.write(f"add {file_url}\n")
            server.stdin.flush()
            answer = server.stdout.readline().split(maxsplit=1)
            if answer[0] != "added":
                raise RuntimeError(f"add failed: {answer}")
            return answer[1].strip()

        asyncio.run(run(url, token, add))
    finally:
        server.stdin.close()
        try:
            server.wait(timeout=30)
        except subprocess.TimeoutExpired:
            server.kill()
        files.shutdown()
        shutil.rmtree(home, ignore_errors=True)
    expect("server exit", 0, server.returncode)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())

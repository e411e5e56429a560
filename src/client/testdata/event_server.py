"""A WebSocket event stream on loopback for the client's tests.

Prints the port, then one JSON line per connection with what the client offered. Sends a binary
message, a text that is not JSON, an event without a type and one good event; in the mode "huge"
then a message one byte above 8 MiB and a second good event; in the mode "close" it closes the
stream normally after the good event. It then waits for the client to close and prints the close
code.
"""
import asyncio
import json
import sys

import websockets

MODE = sys.argv[1] if len(sys.argv) > 1 else "close"


async def handler(ws, path):
    print(json.dumps({
        "path": path,
        "protocol": ws.request_headers.get("Sec-WebSocket-Protocol", ""),
        "agent": ws.request_headers.get("User-Agent", ""),
        "client": ws.request_headers.get("X-Dovrik-Client", ""),
        "authorization": ws.request_headers.get("Authorization", ""),
        "selected": ws.subprotocol or "",
    }), flush=True)
    await ws.send(b'{"type":"binary"}')
    await ws.send("not json")
    await ws.send('{"type":""}')
    await ws.send('{"seq":1,"type":"task.added","taskId":"t1"}')
    if MODE == "huge":
        prefix = '{"type":"huge","data":"'
        filler = 8 * 1024 * 1024 + 1 - len(prefix) - 2
        await ws.send(prefix + "a" * filler + '"}')
        await ws.send('{"seq":2,"type":"after"}')
    if MODE == "close":
        await ws.close(1001, "going away")
        return
    try:
        await ws.wait_closed()
    finally:
        print(json.dumps({"close": ws.close_code}), flush=True)


async def main():
    async with websockets.serve(handler, "127.0.0.1", 0, subprotocols=["dovrik"],
                                max_size=None) as server:
        print(server.sockets[0].getsockname()[1], flush=True)
        await asyncio.Future()


asyncio.run(main())

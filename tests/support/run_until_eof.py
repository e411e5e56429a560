#!/usr/bin/env python3
"""Runs a program (a real server started by a test) until standard input reaches its end.

Started as: python3 -B run_until_eof.py PROGRAM ARGS...
The test holds the other end of standard input, so its end means the test is done with the
server, or has died. Then the program gets SIGTERM, and after 3 seconds everything left in this
process group gets SIGKILL. When the program exits on its own, this exits with its status, so a
server that fails to start is noticed at once.
"""

import os
import signal
import subprocess
import sys
import threading


def main():
    child = subprocess.Popen(sys.argv[1:], stdin=subprocess.DEVNULL)

    def follow():
        code = child.wait()
        os._exit(code if code >= 0 else 128 - code)

    threading.Thread(target=follow, daemon=True).start()
    while sys.stdin.buffer.read(65536):
        pass
    child.terminate()
    try:
        child.wait(3)
    except subprocess.TimeoutExpired:
        pass
    signal.signal(signal.SIGTERM, signal.SIG_IGN)
    os.killpg(0, signal.SIGKILL)


if __name__ == "__main__":
    main()

"""A scripted SSH server for tests (paramiko), on 127.0.0.1 with a port chosen by the system.

Usage: ssh_test_server.py MODE HOST_KEY_FILE
Prints "PORT <n>" once listening, then serves connections until killed. The user "alice" with
the password "secret" may log in. MODE:
  password        password logins; SFTP with one file /f.bin (5 bytes)
  kbdint          keyboard-interactive: one question, answered with the password
  kbdint-endless  keyboard-interactive that asks again and again
  toomany         disconnects before the key exchange with "Too many connections"
  refuse          refuses every channel as administratively prohibited, "too many sessions"
  nosubsystem     SFTP subsystem missing
  open-failure    SFTP open answers status 4 (failure)
  open-unsupported SFTP open answers status 8 (operation unsupported)
  biglist         any folder lists 150,000 files (f000000.bin ...), after ".", ".." and a name
                  holding a line feed
  hugelist        any folder lists 1,700 files with names of 20,000 characters (about 68 MB)
  reorder         f.bin is BIG (1,000,003 bytes, byte i is i % 251); each data answer goes out
                  after the answer that follows it
  short           f.bin is BIG; reads are answered with 40,000 bytes at most
  read-failure    f.bin is BIG; reads from 500,000 on answer status 4 (failure)
  read-oversized  f.bin is BIG; reads from 131,072 on answer a byte more than asked for
In the other modes a folder lists ".", "..", f.bin and the folder sub.
"""
import os
import socket
import struct
import sys
import threading

import paramiko
from paramiko import sftp, sftp_attr, sftp_handle, sftp_si

MODE = sys.argv[1]
KEY = paramiko.Ed25519Key.from_private_key_file(sys.argv[2])
DATA = b"hello"
if MODE in ("reorder", "short", "read-failure", "read-oversized"):
    DATA = (bytes(range(251)) * 4000)[:1000003]


class Server(paramiko.ServerInterface):
    def __init__(self, transport):
        self.transport = transport
        self.rounds = 0

    def get_allowed_auths(self, username):
        if MODE.startswith("kbdint"):
            return "keyboard-interactive"
        return "password"

    def check_auth_password(self, username, password):
        if username == "alice" and password == "secret":
            return paramiko.AUTH_SUCCESSFUL
        return paramiko.AUTH_FAILED

    def check_auth_interactive(self, username, submethods):
        self.rounds = 0
        return paramiko.InteractiveQuery("", "", ("Password: ", False))

    def check_auth_interactive_response(self, responses):
        self.rounds += 1
        if MODE == "kbdint-endless":
            return paramiko.InteractiveQuery("", "", ("Password again: ", False))
        if list(responses) == ["secret"]:
            return paramiko.AUTH_SUCCESSFUL
        return paramiko.AUTH_FAILED

    def check_channel_request(self, kind, chanid):
        if MODE == "refuse":
            return paramiko.OPEN_FAILED_ADMINISTRATIVELY_PROHIBITED
        return paramiko.OPEN_SUCCEEDED


class Handle(sftp_handle.SFTPHandle):
    def read(self, offset, length):
        if MODE == "short":
            length = min(length, 40000)
        elif MODE == "read-failure" and offset >= 500000:
            return sftp.SFTP_FAILURE
        elif MODE == "read-oversized" and offset >= 131072:
            length += 1
        return DATA[offset:offset + length]

    def stat(self):
        return Attr()


def Attr():
    a = sftp_attr.SFTPAttributes()
    a.st_size = len(DATA)
    a.st_mode = 0o100644
    a.st_mtime = 1700000000
    a.st_atime = 1700000000
    a.st_uid = a.st_gid = 0
    return a


def _next_files(self):
    # paramiko's own version copies the rest of the list for every batch of 16.
    start = getattr(self, "_next_index", 0)
    self._next_index = start + 16
    return self._SFTPHandle__files[start:start + 16]


sftp_handle.SFTPHandle._get_next_files = _next_files


def Entry(name, size, directory=False):
    a = sftp_attr.SFTPAttributes()
    a.filename = name
    a.st_size = size
    a.st_mode = (0o040755 if directory else 0o100644)
    a.st_mtime = a.st_atime = 1700000000
    a.st_uid = a.st_gid = 0
    return a


class Files(sftp_si.SFTPServerInterface):
    def list_folder(self, path):
        if MODE == "biglist":
            out = [Entry(".", 0, True), Entry("..", 0, True), Entry("bad\nname", 1)]
            out += [Entry("f%06d.bin" % i, i) for i in range(150000)]
            return out
        if MODE == "hugelist":
            return [Entry("%04d" % i + "x" * 19996, i) for i in range(1700)]
        return [Entry(".", 0, True), Entry("..", 0, True), Entry("f.bin", len(DATA)),
                Entry("sub", 4096, True)]

    def canonicalize(self, path):
        return "/home/alice" if path in (".", "") else os.path.normpath("/" + path)

    def stat(self, path):
        if path.endswith("f.bin"):
            return Attr()
        return sftp.SFTP_NO_SUCH_FILE

    lstat = stat

    def open(self, path, flags, attr):
        if MODE == "open-failure":
            return sftp.SFTP_FAILURE
        if MODE == "open-unsupported":
            return sftp.SFTP_OP_UNSUPPORTED
        h = Handle(flags)
        h.filename = path
        return h


class ReorderingServer(paramiko.SFTPServer):
    held = None

    def _send_packet(self, t, packet):
        if t == sftp.CMD_DATA and self.held is None:
            self.held = (t, packet)
            return
        super()._send_packet(t, packet)
        if self.held is not None:
            held, self.held = self.held, None
            super()._send_packet(*held)


class Transport(paramiko.Transport):
    def _send_message(self, data):
        # paramiko sends channel refusals without a reason text; a server with a session limit
        # says so.
        raw = data.asbytes()
        if MODE == "refuse" and raw[:1] == bytes([92]):
            chanid, reason = struct.unpack(">II", raw[1:9])
            m = paramiko.Message()
            m.add_byte(bytes([92]))
            m.add_int(chanid)
            m.add_int(reason)
            m.add_string("too many sessions")
            m.add_string("en")
            data = m
        return super()._send_message(data)


def refuse_connection(conn):
    # Like a server at its limit: the version line, then a disconnect in answer to the client's
    # first packet; the client closes the connection.
    conn.settimeout(10)
    conn.sendall(b"SSH-2.0-Test\r\n")
    seen = b""
    try:
        while b"\n" not in seen:
            seen += conn.recv(4096)
        while len(seen.split(b"\n", 1)[1]) < 5:  # the client's key exchange packet begins
            seen += conn.recv(4096)
    except OSError:
        conn.close()
        return
    text = b"Too many connections"
    payload = bytes([1]) + struct.pack(">I", 12) + struct.pack(">I", len(text)) + text
    payload += struct.pack(">I", 2) + b"en"
    pad = 8 - (5 + len(payload)) % 8
    if pad < 4:
        pad += 8
    conn.sendall(struct.pack(">IB", 1 + len(payload) + pad, pad) + payload + bytes(pad))
    try:
        while conn.recv(4096):
            pass
    except OSError:
        pass
    conn.close()


def serve(conn):
    if MODE == "toomany":
        return refuse_connection(conn)
    t = Transport(conn)
    t.add_server_key(KEY)
    if MODE != "nosubsystem":
        handler = ReorderingServer if MODE == "reorder" else paramiko.SFTPServer
        t.set_subsystem_handler("sftp", handler, Files)
    try:
        t.start_server(server=Server(t))
        while t.is_active():
            t.join(1)
    except Exception:
        pass
    finally:
        t.close()


def main():
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind(("127.0.0.1", 0))
    s.listen(16)
    print("PORT %d" % s.getsockname()[1], flush=True)
    while True:
        conn, _ = s.accept()
        threading.Thread(target=serve, args=(conn,), daemon=True).start()


if __name__ == "__main__":
    main()

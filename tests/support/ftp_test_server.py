"""A scriptable FTP server for tests (pyftpdlib), on loopback, configured by a file of
key=value lines: port, root, user, password, faults (comma-separated), cert and key (PEM files).

Anonymous logins see the same root. With "cert" and "key", explicit TLS (AUTH TLS) is offered.
Faults:
  rest-ignored   REST is acknowledged (350) but every retrieval starts at byte 0
  rest-502       REST is refused with 502
  final-451      a whole-file retrieval (no REST) ends with 451 instead of 226
  pasv-foreign   EPSV is refused and PASV names the address 192.0.2.1
  stall-retr     RETR answers 150 and then sends nothing
  stall-login    PASS is never answered ("event: pass" is printed when it comes)
  too-many       PASS is answered "530 Sorry, TOO MANY users are logged in"
  size-500       SIZE is refused with 500
  mdtm-fraction  MDTM answers with a fraction of a second
  long-reply     SIZE is answered 550 with a 300-character text
  feat-mlsd      FEAT lists MLSD
  list-150k      MLSD of any folder answers 150,000 virtual files (f000000.bin ...) after its
                 own entry and a folder "sub"
  list-65m       MLSD of any folder answers 17,000 virtual files with 4,000-character names
                 (about 65 MiB)
QUIT prints "event: quit".
Every event line goes to standard output at once.
"""
import sys

from pyftpdlib.authorizers import DummyAuthorizer
from pyftpdlib.handlers import BufferedIteratorProducer, FTPHandler, TLS_FTPHandler
from pyftpdlib.servers import FTPServer


def event(text):
    print("event: " + text, flush=True)


def virtual_listing(faults):
    yield b"type=cdir;modify=20240102030405; .\r\n"
    yield b"type=dir;modify=20240102030405; sub\r\n"
    if "list-150k" in faults:
        for i in range(150000):
            yield ("type=file;size=%d;modify=20240102030405; f%06d.bin\r\n" % (i, i)).encode()
    else:
        for i in range(17000):
            name = "%05d" % i + "x" * 3995
            yield ("type=file;size=%d;modify=20240102030405; %s\r\n" % (i, name)).encode()


def make_handler(base, faults):
    class Handler(base):
        def __init__(self, *args, **kwargs):
            super().__init__(*args, **kwargs)
            if "feat-mlsd" in faults:
                self._extra_feats.append("MLSD")

        def ftp_MLSD(self, path):
            if "list-150k" in faults or "list-65m" in faults:
                if not self.fs.isdir(path):
                    self.respond("501 No such directory.")
                    return
                producer = BufferedIteratorProducer(virtual_listing(faults))
                self.push_dtp_data(producer, isproducer=True, cmd="MLSD")
                return path
            return super().ftp_MLSD(path)

        def ftp_QUIT(self, line):
            event("quit")
            return super().ftp_QUIT(line)

        def ftp_REST(self, line):
            if "rest-502" in faults:
                self.respond("502 REST not implemented here.")
                return
            if "rest-ignored" in faults:
                self.respond("350 Restarting at %s. Send STORE or RETRIEVE." % line)
                return
            return super().ftp_REST(line)

        def ftp_RETR(self, file):
            self._whole_file = self._restart_position == 0
            if "stall-retr" in faults:
                event("retr")
                self.respond("150 Here it comes (not).")
                return
            return super().ftp_RETR(file)

        def respond(self, resp, logfun=None):
            if (resp.startswith("226") and "final-451" in faults and
                    getattr(self, "_whole_file", False)):
                self._whole_file = False
                resp = "451 Local error in processing."
            if logfun is None:
                return super().respond(resp)
            return super().respond(resp, logfun)

        def ftp_EPSV(self, line):
            if "pasv-foreign" in faults:
                self.respond("500 EPSV not understood.")
                return
            return super().ftp_EPSV(line)

        def ftp_PASS(self, line):
            if "stall-login" in faults:
                event("pass")
                return
            if "too-many" in faults:
                self.respond("530 Sorry, TOO MANY users are logged in.")
                return
            return super().ftp_PASS(line)

        def ftp_SIZE(self, path):
            if "size-500" in faults:
                self.respond("500 Command not understood.")
                return
            if "long-reply" in faults:
                self.respond("550 " + ("abcdefghij" * 30))
                return
            return super().ftp_SIZE(path)

        def ftp_MDTM(self, path):
            if "mdtm-fraction" in faults:
                self.respond("213 20240102030405.123")
                return
            return super().ftp_MDTM(path)

    if "pasv-foreign" in faults:
        Handler.masquerade_address = "192.0.2.1"
    return Handler


def main():
    cfg = {}
    with open(sys.argv[1]) as f:
        for line in f:
            key, _, value = line.rstrip("\n").partition("=")
            cfg[key] = value
    faults = set(filter(None, cfg.get("faults", "").split(",")))
    authorizer = DummyAuthorizer()
    if cfg.get("user"):
        authorizer.add_user(cfg["user"], cfg.get("password", ""), cfg["root"], perm="elr")
    authorizer.add_anonymous(cfg["root"], perm="elr")
    base = FTPHandler
    if cfg.get("cert"):
        base = TLS_FTPHandler
    handler = make_handler(base, faults)
    if cfg.get("cert"):
        handler.certfile = cfg["cert"]
        handler.keyfile = cfg["key"]
    handler.authorizer = authorizer
    handler.permit_foreign_addresses = False
    server = FTPServer(("127.0.0.1", int(cfg["port"])), handler)
    event("listening")
    server.serve_forever()


if __name__ == "__main__":
    main()

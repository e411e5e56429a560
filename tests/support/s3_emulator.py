#!/usr/bin/python3
"""A small S3 emulator for the S3 downloader's tests, on 127.0.0.1 with a port chosen by the system.

Every signed request is checked by recomputing its Signature Version 4 with botocore's signer
(header signing and query presigning). Objects live under path-style addresses /bucket/key and
are served from files with byte ranges. The first line on standard output is the port; commands
arrive on standard input as one JSON object per line and are answered with one JSON line:

  {"cmd": "config", "config": {...}}   replaces the configuration (fields below)
  {"cmd": "log"}                       every request so far: method, path, query, range, host,
                                       auth ("header", "query" or "none"), sig_ok, status
  {"cmd": "clear"}                     forgets the log

Configuration: keys {access key: secret}; region (the one signatures must name, default
us-east-1); objects {"/bucket/key": {file, etag, last_modified, headers, version_id,
accept_ranges (default true)}}; public (anonymous reads allowed, default false); fail
{status, code, message, headers, server_time} answers every request with that error (HEAD without
a body); fail_get the same for GET requests only; region_hosts {host: region}: a request whose Host names another region than the one its
signature names gets 301 with X-Amz-Bucket-Region.
"""
import json
import os
import sys
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import parse_qsl, unquote, urlsplit

from botocore.auth import S3SigV4Auth, S3SigV4QueryAuth
from botocore.awsrequest import AWSRequest
from botocore.credentials import Credentials

STATE = {"config": {}, "log": []}
LOCK = threading.Lock()


def config():
    with LOCK:
        return STATE["config"]


def xml_error(code, message, extra=""):
    return ("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Error><Code>%s</Code><Message>%s</Message>"
            "%s<RequestId>1</RequestId></Error>" % (code, message, extra)).encode()


def check_signature(method, host, raw_path, raw_query, headers, cfg):
    """Returns (auth kind, ok, region named, access key, reason)."""
    keys = cfg.get("keys", {})
    auth = headers.get("Authorization", "")
    query = parse_qsl(raw_query, keep_blank_values=True)
    if auth.startswith("AWS4-HMAC-SHA256 "):
        parts = dict(p.strip().split("=", 1) for p in auth[len("AWS4-HMAC-SHA256 "):].split(","))
        access, date, region, service, _ = parts["Credential"].split("/")
        secret = keys.get(access)
        if secret is None:
            return "header", False, region, access, "InvalidAccessKeyId"
        signed = parts["SignedHeaders"].split(";")
        h = {}
        for name in signed:
            value = headers.get(name)
            if value is None:
                return "header", False, region, access, "SignatureDoesNotMatch"
            h[name] = value
        req = AWSRequest(method=method, url="http://%s%s%s" % (host, raw_path, "?" + raw_query if raw_query else ""),
                         headers=h)
        req.context["timestamp"] = headers.get("X-Amz-Date", "")
        signer = S3SigV4Auth(Credentials(access, secret, headers.get("X-Amz-Security-Token")), service, region)
        canonical = signer.canonical_request(req)
        want = signer.signature(signer.string_to_sign(req, canonical), req)
        return "header", want == parts["Signature"], region, access, "SignatureDoesNotMatch"
    names = [k for k, _ in query]
    if "X-Amz-Signature" in names:
        q = dict(query)
        access, date, region, service, _ = q["X-Amz-Credential"].split("/")
        secret = keys.get(access)
        if secret is None:
            return "query", False, region, access, "InvalidAccessKeyId"
        unsigned = "&".join(p for p in raw_query.split("&") if not p.startswith("X-Amz-Signature="))
        req = AWSRequest(method=method, url="http://%s%s?%s" % (host, raw_path, unsigned),
                         headers={"host": host})
        req.context["timestamp"] = q["X-Amz-Date"]
        signer = S3SigV4QueryAuth(Credentials(access, secret, q.get("X-Amz-Security-Token")), service,
                                  region, expires=int(q["X-Amz-Expires"]))
        canonical = signer.canonical_request(req)
        want = signer.signature(signer.string_to_sign(req, canonical), req)
        ok = want == q["X-Amz-Signature"] and q["X-Amz-Expires"] == "900" and q["X-Amz-SignedHeaders"] == "host"
        return "query", ok, region, access, "SignatureDoesNotMatch"
    return "none", True, "", "", ""


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def do_HEAD(self):
        self.handle_any(head=True)

    def do_GET(self):
        self.handle_any(head=False)

    def answer(self, status, headers, body, head, entry):
        entry["status"] = status
        with LOCK:
            STATE["log"].append(entry)
        self.send_response(status)
        for k, v in headers:
            self.send_header(k, v)
        self.send_header("Content-Length", str(len(body)) if not isinstance(body, tuple) else str(body[2]))
        self.end_headers()
        if head:
            return
        if isinstance(body, tuple):
            path, start, length = body
            with open(path, "rb") as f:
                f.seek(start)
                while length > 0:
                    chunk = f.read(min(length, 1 << 20))
                    if not chunk:
                        break
                    self.wfile.write(chunk)
                    length -= len(chunk)
        else:
            self.wfile.write(body)

    def error(self, status, code, message, head, entry, headers=(), extra=""):
        body = xml_error(code, message, extra)
        self.answer(status, [("Content-Type", "application/xml")] + list(headers), b"" if head else body, head, entry)

    def handle_any(self, head):
        cfg = config()
        split = urlsplit(self.path)
        host = self.headers.get("Host", "")
        kind, ok, region, access, reason = check_signature(self.command, host, split.path, split.query,
                                                           self.headers, cfg)
        entry = {"method": self.command, "path": split.path, "query": split.query, "host": host,
                 "range": self.headers.get("Range", ""), "auth": kind, "sig_ok": ok, "region": region,
                 "headers": dict(self.headers.items())}
        fail = cfg.get("fail")
        if not fail and self.command == "GET":
            fail = cfg.get("fail_get")
        if fail:
            extra = ""
            if fail.get("server_time"):
                extra = "<ServerTime>%s</ServerTime>" % fail["server_time"]
            return self.error(fail["status"], fail.get("code", ""), fail.get("message", ""), head, entry,
                              list(fail.get("headers", {}).items()), extra)
        if kind != "none" and not ok:
            return self.error(403, reason, "signature check failed", head, entry)
        expected = cfg.get("region_hosts", {}).get(host.split(":")[0])
        if kind != "none" and expected and expected != region:
            return self.error(301, "PermanentRedirect", "wrong region", head, entry,
                              [("X-Amz-Bucket-Region", expected)])
        if kind == "none" and not cfg.get("public", False):
            return self.error(403, "AccessDenied", "Access Denied", head, entry)
        path = unquote(split.path)
        if path.startswith("/") and host.split(":")[0] in cfg.get("region_hosts", {}):
            bucket = host.split(".s3.")[0]
            path = "/" + bucket + path
        obj = cfg.get("objects", {}).get(path)
        if obj is None:
            return self.error(404, "NoSuchKey", "The specified key does not exist.", head, entry)
        size = os.path.getsize(obj["file"])
        headers = [("Content-Type", obj.get("content_type", "application/octet-stream"))]
        if obj.get("etag"):
            headers.append(("ETag", obj["etag"]))
        headers.append(("Last-Modified", obj.get("last_modified", "Wed, 01 May 2024 12:00:00 GMT")))
        if obj.get("accept_ranges", True):
            headers.append(("Accept-Ranges", "bytes"))
        for k, v in obj.get("headers", {}).items():
            headers.append((k, v))
        rng = self.headers.get("Range", "")
        if rng.startswith("bytes=") and obj.get("accept_ranges", True):
            first, _, last = rng[6:].partition("-")
            start = int(first)
            end = min(int(last), size - 1) if last else size - 1
            if start >= size:
                return self.error(416, "InvalidRange", "bad range", head, entry)
            headers.append(("Content-Range", "bytes %d-%d/%d" % (start, end, size)))
            return self.answer(206, headers, (obj["file"], start, end - start + 1), head, entry)
        return self.answer(200, headers, (obj["file"], 0, size), head, entry)


class Server(ThreadingHTTPServer):
    def handle_error(self, request, client_address):
        # Clients close connections they no longer need; that is no failure of the emulator.
        if not isinstance(sys.exc_info()[1], (ConnectionResetError, BrokenPipeError)):
            super().handle_error(request, client_address)


def main():
    server = Server(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    threading.Thread(target=server.serve_forever, daemon=True).start()
    print(server.server_address[1], flush=True)
    for line in sys.stdin:
        cmd = json.loads(line)
        if cmd["cmd"] == "config":
            with LOCK:
                STATE["config"] = cmd["config"]
            print(json.dumps({"ok": True}), flush=True)
        elif cmd["cmd"] == "log":
            with LOCK:
                print(json.dumps(STATE["log"]), flush=True)
        elif cmd["cmd"] == "clear":
            with LOCK:
                STATE["log"] = []
            print(json.dumps({"ok": True}), flush=True)
    server.shutdown()


if __name__ == "__main__":
    main()

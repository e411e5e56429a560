#!/usr/bin/python3
"""An independent signer and verifier of update feeds, written from the feed's rules alone, to
catch a canonical form that drifts while the program still agrees with itself.

  feed_signer.py sign <private-key.pem> <feed.json>    prints the feed signed, indented, members
                                                      in reverse order, the signature last
  feed_signer.py verify <private-key.pem> <feed.json>  prints "ok", or exits 1 with the reason

Numbers keep their literal text, lone surrogate escapes become U+FFFD, member names are compared
under simple case folding read from the Unicode data (CaseFolding.txt, statuses C and S).
"""
import json
import re
import sys
import base64
from collections import defaultdict

from cryptography.hazmat.primitives import serialization
from cryptography.exceptions import InvalidSignature

CASE_FOLDING = "/usr/share/unicode/CaseFolding.txt"


class Number:
    def __init__(self, text):
        self.text = text


def load_folding():
    orbits = defaultdict(set)
    with open(CASE_FOLDING, encoding="utf-8") as f:
        for line in f:
            line = line.split("#", 1)[0].strip()
            if not line:
                continue
            code, status, mapping = [x.strip() for x in line.split(";")[:3]]
            if status in ("C", "S"):
                orbits[int(mapping, 16)].update({int(code, 16), int(mapping, 16)})
    smallest = {}
    for members in orbits.values():
        for cp in members:
            smallest[cp] = min(members)
    return smallest


SMALLEST = load_folding()


def fold(name):
    return "".join(chr(SMALLEST.get(ord(c), ord(c))) for c in name)


def no_duplicates(pairs):
    out = {}
    for k, v in pairs:
        if k in out:
            raise ValueError("duplicate member %r" % k)
        out[k] = v
    return out


def fix_surrogates(value):
    if isinstance(value, str):
        return re.sub("[\ud800-\udfff]", "\ufffd", value)
    if isinstance(value, list):
        return [fix_surrogates(v) for v in value]
    if isinstance(value, dict):
        return {fix_surrogates(k): fix_surrogates(v) for k, v in value.items()}
    return value


def read(text):
    return fix_surrogates(json.loads(text, object_pairs_hook=no_duplicates,
                                     parse_float=Number, parse_int=Number))


def write_string(s):
    out = bytearray(b'"')
    short = {0x08: b"\\b", 0x09: b"\\t", 0x0A: b"\\n", 0x0C: b"\\f", 0x0D: b"\\r",
             0x22: b'\\"', 0x5C: b"\\\\"}
    for byte in s.encode("utf-8"):
        if byte in short:
            out += short[byte]
        elif byte < 0x20:
            out += b"\\u%04x" % byte
        else:
            out.append(byte)
    return bytes(out + b'"')


def canonical(value):
    if value is None:
        return b"null"
    if value is True:
        return b"true"
    if value is False:
        return b"false"
    if isinstance(value, Number):
        return value.text.encode()
    if isinstance(value, str):
        return write_string(value)
    if isinstance(value, list):
        return b"[" + b",".join(canonical(v) for v in value) + b"]"
    names = sorted(value, key=lambda k: k.encode("utf-8"))
    seen = {}
    for name in names:
        if fold(name) in seen:
            raise ValueError("ambiguous members %r and %r" % (seen[fold(name)], name))
        seen[fold(name)] = name
    return b"{" + b",".join(write_string(k) + b":" + canonical(value[k]) for k in names) + b"}"


def payload(doc):
    doc = dict(doc)
    signature = doc.pop("signature", "")
    return canonical(doc), signature


def pretty(value, indent=""):
    inner = indent + "  "
    if isinstance(value, dict):
        names = sorted(value, key=lambda k: k.encode("utf-8"), reverse=True)
        items = [inner + write_string(k).decode() + ": " + pretty(value[k], inner) for k in names]
        return "{\n" + ",\n".join(items) + "\n" + indent + "}"
    if isinstance(value, list):
        return "[\n" + ",\n".join(inner + pretty(v, inner) for v in value) + "\n" + indent + "]"
    return canonical(value).decode()


def main():
    command, key_path, feed_path = sys.argv[1:4]
    with open(key_path, "rb") as f:
        key = serialization.load_pem_private_key(f.read(), password=None)
    with open(feed_path, "rb") as f:
        doc = read(f.read().decode("utf-8"))
    data, signature = payload(doc)
    if command == "sign":
        doc.pop("signature", None)
        text = pretty(doc)
        sig = base64.b64encode(key.sign(data)).decode()
        sys.stdout.write(text[:-2] + ',\n  "signature": "' + sig + '"\n}\n')
        return 0
    try:
        key.public_key().verify(base64.b64decode(signature, validate=True), data)
    except (InvalidSignature, ValueError) as e:
        print("signature does not verify: %r" % e, file=sys.stderr)
        return 1
    print("ok")
    return 0


if __name__ == "__main__":
    sys.exit(main())

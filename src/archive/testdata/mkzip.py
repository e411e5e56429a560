#!/usr/bin/env python3
"""Builds and alters zip fixtures for the archive tests.

  mkzip.py raw OUT ENTRIES.json  entries written as given (method, raw stored bytes, flags, sizes,
                                 CRC, extra field, attributes); Zip64 records where a size needs them
  mkzip.py many OUT COUNT        COUNT empty stored entries (a Zip64 end record past 65,535)
  mkzip.py patch IN OUT [--version N] [--strength N] [--crc HEX] [--clear-encrypted]
                 [--flip N] [--csize N]
                                 alters the single entry of a WinZip AES archive made by 7-Zip
"""
import json
import struct
import sys
import zlib


def write_raw(out, entries):
    body = bytearray()
    central = bytearray()
    for e in entries:
        name = e["name"].encode()
        data = bytes.fromhex(e.get("stored_hex", "")) if "stored_hex" in e else \
            open(e["stored_file"], "rb").read() if "stored_file" in e else b""
        plain = bytes.fromhex(e.get("plain_hex", "")) if "plain_hex" in e else data
        usize = e.get("usize", len(plain))
        csize = e.get("csize", len(data))
        crc = e.get("crc", zlib.crc32(plain))
        extra = bytes.fromhex(e.get("extra_hex", ""))
        zip64 = usize > 0xFFFFFFFF or csize > 0xFFFFFFFF
        if zip64:
            extra = struct.pack("<HHQQ", 1, 16, usize, csize) + extra
        offset = len(body)
        u32 = 0xFFFFFFFF if zip64 else usize
        c32 = 0xFFFFFFFF if zip64 else csize
        body += struct.pack("<IHHHHHIIIHH", 0x04034B50, 45, e.get("flags", 0), e.get("method", 0),
                            e.get("time", 0x6000), e.get("date", 0x5921), crc, c32, u32,
                            len(name), len(extra)) + name + extra + data
        central += struct.pack("<IHHHHHHIIIHHHHHII", 0x02014B50, e.get("made_by", 0x031E), 45,
                               e.get("flags", 0), e.get("method", 0), e.get("time", 0x6000),
                               e.get("date", 0x5921), crc, c32, u32, len(name), len(extra), 0, 0,
                               0, e.get("external", 0o100644 << 16), offset) + name + extra
    end = struct.pack("<IHHHHIIH", 0x06054B50, 0, 0, len(entries), len(entries), len(central),
                      len(body), 0)
    with open(out, "wb") as f:
        f.write(body + central + end)


def write_many(out, count):
    body = bytearray()
    central = bytearray()
    for i in range(count):
        name = b"e%d" % i
        offset = len(body)
        body += struct.pack("<IHHHHHIIIHH", 0x04034B50, 20, 0, 0, 0, 0x5921, 0, 0, 0, len(name), 0) + name
        central += struct.pack("<IHHHHHHIIIHHHHHII", 0x02014B50, 0x031E, 20, 0, 0, 0, 0x5921, 0, 0,
                               0, len(name), 0, 0, 0, 0, 0o100644 << 16, offset) + name
    cd_offset = len(body)
    z64_offset = cd_offset + len(central)
    z64 = struct.pack("<IQHHIIQQQQ", 0x06064B50, 44, 45, 45, 0, 0, count, count, len(central),
                      cd_offset)
    locator = struct.pack("<IIQI", 0x07064B50, 0, z64_offset, 1)
    end = struct.pack("<IHHHHIIH", 0x06054B50, 0, 0, 0xFFFF, 0xFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0)
    with open(out, "wb") as f:
        f.write(body + central + z64 + locator + end)


def patch(src, out, args):
    b = bytearray(open(src, "rb").read())
    cd = b.rfind(b"PK\x01\x02")
    local = 0
    name_len, extra_len = struct.unpack_from("<HH", b, local + 26)
    aes_marks = [i for i in range(len(b) - 4) if b[i:i + 4] == b"\x01\x99\x07\x00"]
    i = 0
    while i < len(args):
        opt = args[i]
        if opt == "--version":
            for m in aes_marks:
                struct.pack_into("<H", b, m + 4, int(args[i + 1]))
            i += 2
        elif opt == "--strength":
            for m in aes_marks:
                b[m + 8] = int(args[i + 1])
            i += 2
        elif opt == "--crc":
            crc = int(args[i + 1], 16)
            struct.pack_into("<I", b, local + 14, crc)
            struct.pack_into("<I", b, cd + 16, crc)
            i += 2
        elif opt == "--clear-encrypted":
            for at in (local + 6, cd + 8):
                b[at] &= 0xFE
            i += 1
        elif opt == "--flip":
            # Counted from the start of the stored data (salt and verifier included).
            b[local + 30 + name_len + extra_len + int(args[i + 1])] ^= 0x01
            i += 2
        elif opt == "--csize":
            struct.pack_into("<I", b, local + 18, int(args[i + 1]))
            struct.pack_into("<I", b, cd + 20, int(args[i + 1]))
            i += 2
        else:
            sys.exit("mkzip: unknown option " + opt)
    open(out, "wb").write(b)


if __name__ == "__main__":
    if sys.argv[1] == "raw":
        write_raw(sys.argv[2], json.load(open(sys.argv[3])))
    elif sys.argv[1] == "many":
        write_many(sys.argv[2], int(sys.argv[3]))
    elif sys.argv[1] == "patch":
        patch(sys.argv[2], sys.argv[3], sys.argv[4:])
    else:
        sys.exit(__doc__)

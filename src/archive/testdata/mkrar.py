#!/usr/bin/env python3
"""Writes stored (uncompressed) RAR 5 and RAR 4 archives for the archive tests.

  mkrar.py OUT.rar ENTRIES.json [--rar4] [--volume-size N] [--encrypted-headers]

No free tool writes RAR, so the fixtures are built here from the published block layouts. Every
entry is stored; entries are objects with:
  name        the stored name ("/" separated)
  text / hex  the data (default empty)
  dir         a folder
  mode        Unix mode bits (default 0o100644, or 0o40755 for a folder)
  mtime       Unix time (default 1700000000)
  link        RAR 5: [redirection type, target]; RAR 4: the target of a Unix symbolic link
  dict        RAR 5: the dictionary size as the power N of 128 KiB * 2^N (default 0)
  encrypted   the entry's encryption flag or record (the data stays as given)
  bad_crc     the stored CRC-32 differs from the data's
  no_size     RAR 5: the unpacked size is flagged as not given
With --volume-size, the data is cut into volumes holding at most N data bytes each: RAR 5 names
them OUT.part1.rar, OUT.part2.rar, ...; RAR 4 names them OUT.rar, OUT.r00, OUT.r01, ...
"""
import argparse
import json
import os
import struct
import zlib


def vint(n):
    out = bytearray()
    while True:
        b = n & 0x7F
        n >>= 7
        if n:
            out.append(b | 0x80)
        else:
            out.append(b)
            return bytes(out)


def entry_data(e):
    if "hex" in e:
        return bytes.fromhex(e["hex"])
    return e.get("text", "").encode()


# RAR 5 -------------------------------------------------------------------------------------------

RAR5_SIG = b"Rar!\x1a\x07\x01\x00"


def rar5_block(htype, hflags, body, extra=b"", data_size=None):
    """A general block: CRC32, size, type, flags, [extra size], [data size], body, extra."""
    if extra:
        hflags |= 0x0001
    if data_size is not None:
        hflags |= 0x0002
    head = vint(htype) + vint(hflags)
    if extra:
        head += vint(len(extra))
    if data_size is not None:
        head += vint(data_size)
    head += body + extra
    sized = vint(len(head)) + head
    return struct.pack("<I", zlib.crc32(sized)) + sized


def rar5_main(volume, number):
    flags = 0
    tail = b""
    if volume:
        flags |= 0x0001
        if number > 0:
            flags |= 0x0002
            tail = vint(number)
    return rar5_block(1, 0, vint(flags) + tail)


def rar5_end(more):
    return rar5_block(5, 0, vint(0x0001 if more else 0))


def rar5_file(e, part, part_crc, split_before, split_after):
    data = entry_data(e)
    is_dir = bool(e.get("dir"))
    mode = e.get("mode", 0o40755 if is_dir else 0o100644)
    crc = part_crc if split_after else zlib.crc32(data)
    if e.get("bad_crc"):
        crc ^= 0x5A5A5A5A
    fflags = 0x0002 | 0x0004 | (0x0001 if is_dir else 0) | (0x0008 if e.get("no_size") else 0)
    comp = (e.get("dict", 0) & 15) << 10  # version 0, method 0 (store)
    name = e["name"].encode()
    body = vint(fflags) + vint(len(data)) + vint(mode)
    body += struct.pack("<II", e.get("mtime", 1700000000), crc)
    body += vint(comp) + vint(1) + vint(len(name)) + name  # host OS 1: Unix
    extra = b""
    if e.get("encrypted"):
        # AES-256, password check present, 2^15 rounds, salt, IV, check value.
        rec = vint(0) + vint(0x0001) + bytes([15]) + os.urandom(16) + os.urandom(16) + \
            os.urandom(12)
        extra += vint(len(rec) + 1) + vint(0x01) + rec
    if "link" in e:
        kind, target = e["link"]
        target = target.encode()
        rec = vint(kind) + vint(0) + vint(len(target)) + target
        extra += vint(len(rec) + 1) + vint(0x05) + rec
    hflags = (0x0008 if split_before else 0) | (0x0010 if split_after else 0)
    return rar5_block(2, hflags, body, extra, len(part)) + part


def rar5_crypt_header():
    return rar5_block(4, 0, vint(0) + vint(0x0001) + bytes([15]) + os.urandom(16) +
                      os.urandom(12))


# RAR 4 -------------------------------------------------------------------------------------------

RAR4_SIG = b"Rar!\x1a\x07\x00"


def rar4_block(htype, hflags, body, add_size=None):
    if add_size is not None:
        hflags |= 0x8000
    size = 7 + len(body)
    head = struct.pack("<BHH", htype, hflags, size) + body
    return struct.pack("<H", zlib.crc32(head) & 0xFFFF) + head


def rar4_main(volume, first, encrypted_headers):
    flags = (0x0001 if volume else 0) | (0x0100 if volume and first else 0)
    if encrypted_headers:
        flags |= 0x0080
    return rar4_block(0x73, flags, b"\0" * 6)


def rar4_end(more):
    return rar4_block(0x7B, 0x0001 if more else 0, b"")


def dos_time(t):
    import time
    tm = time.gmtime(t)
    return ((tm.tm_year - 1980) << 25) | (tm.tm_mon << 21) | (tm.tm_mday << 16) | \
        (tm.tm_hour << 11) | (tm.tm_min << 5) | (tm.tm_sec // 2)


def rar4_file(e, part, part_crc, split_before, split_after):
    data = entry_data(e)
    is_dir = bool(e.get("dir"))
    if "link" in e:
        data = e["link"].encode()
        part = data
        mode = 0o120777
    else:
        mode = e.get("mode", 0o40755 if is_dir else 0o100644)
    crc = part_crc if split_after else zlib.crc32(data)
    if e.get("bad_crc"):
        crc ^= 0x5A5A5A5A
    flags = (0x0001 if split_before else 0) | (0x0002 if split_after else 0)
    if is_dir:
        flags |= 0x00E0
    salt = b""
    if e.get("encrypted"):
        flags |= 0x0004 | 0x0400
        salt = os.urandom(8)
    name = e["name"].replace("/", "\\").encode()  # RAR 4 separates with backslashes
    body = struct.pack("<IIBIIBBHI", len(part), len(data), 3, crc,
                       dos_time(e.get("mtime", 1700000000)), 20, 0x30, len(name), mode)
    body += name + salt
    return rar4_block(0x74, flags, body, len(part)) + part


# Volumes -----------------------------------------------------------------------------------------

def pieces(entries, volume_size):
    """Per volume, the list of (entry, part, split_before, split_after)."""
    volumes = [[]]
    room = volume_size
    for e in entries:
        data = entry_data(e) if "link" not in e or not isinstance(e["link"], str) else b""
        if not volume_size or not data:
            volumes[-1].append((e, data, False, False))
            continue
        offset = 0
        while offset < len(data):
            if room == 0:
                volumes.append([])
                room = volume_size
            take = min(room, len(data) - offset)
            before = offset > 0
            after = offset + take < len(data)
            volumes[-1].append((e, data[offset:offset + take], before, after))
            offset += take
            room -= take
    return volumes


def volume_names(out, count, rar4):
    if count == 1:
        return [out]
    stem = out[:-4] if out.lower().endswith(".rar") else out
    if rar4:
        return [stem + ".rar"] + ["%s.r%02d" % (stem, i) for i in range(count - 1)]
    return ["%s.part%d.rar" % (stem, i + 1) for i in range(count)]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("out")
    parser.add_argument("entries")
    parser.add_argument("--rar4", action="store_true")
    parser.add_argument("--volume-size", type=int, default=0)
    parser.add_argument("--encrypted-headers", action="store_true")
    args = parser.parse_args()
    with open(args.entries) as f:
        entries = json.load(f)
    volumes = pieces(entries, args.volume_size)
    multi = len(volumes) > 1
    names = volume_names(args.out, len(volumes), args.rar4)
    for number, (name, content) in enumerate(zip(names, volumes)):
        more = number + 1 < len(volumes)
        if args.rar4:
            out = RAR4_SIG + rar4_main(multi, number == 0, args.encrypted_headers)
            if args.encrypted_headers:
                out += os.urandom(64)
            else:
                for e, part, before, after in content:
                    out += rar4_file(e, part, zlib.crc32(part), before, after)
                out += rar4_end(more)
        else:
            out = RAR5_SIG
            if args.encrypted_headers:
                out += rar5_crypt_header() + os.urandom(64)
            else:
                out += rar5_main(multi, number)
                for e, part, before, after in content:
                    out += rar5_file(e, part, zlib.crc32(part), before, after)
                out += rar5_end(more)
        with open(name, "wb") as f:
            f.write(out)


if __name__ == "__main__":
    main()

#!/usr/bin/python3
"""Writes a test archive described by a JSON layout: make_archive.py LAYOUT OUT.

layout: {"format": "tar.gz" | "zip",
       "entries": [{"name": str, "data": str (latin-1 bytes) | "zeros": n | "file": path,
                    "type": "file" | "dir" | "symlink", "mode": int (zip: no unix mode when absent)}],
       "fillers": n (empty unwanted files f/00000 ... added first),
       "flip_crc": name (zip: that entry's recorded CRC-32 changed),
       "cut": n (keep only the first n bytes of the result)}
"""
import gzip
import io
import json
import struct
import sys
import tarfile
import zipfile


def content(e):
    if "file" in e:
        with open(e["file"], "rb") as f:
            return f.read()
    if "zeros" in e:
        return bytes(e["zeros"])
    return e.get("data", "").encode("latin-1")


def make_tar(layout):
    raw = io.BytesIO()
    with tarfile.open(fileobj=raw, mode="w", format=tarfile.PAX_FORMAT) as tar:
        for i in range(layout.get("fillers", 0)):
            info = tarfile.TarInfo("f/%05d" % i)
            tar.addfile(info, io.BytesIO(b""))
        for e in layout["entries"]:
            info = tarfile.TarInfo(e["name"])
            kind = e.get("type", "file")
            if kind == "dir":
                info.type = tarfile.DIRTYPE
                tar.addfile(info)
            elif kind == "symlink":
                info.type = tarfile.SYMTYPE
                info.linkname = e.get("target", "x")
                tar.addfile(info)
            else:
                data = content(e)
                info.size = len(data)
                info.mode = e.get("mode", 0o755)
                tar.addfile(info, io.BytesIO(data))
    return gzip.compress(raw.getvalue(), compresslevel=1)


def make_zip(layout):
    raw = io.BytesIO()
    with zipfile.ZipFile(raw, "w", zipfile.ZIP_DEFLATED, compresslevel=1) as z:
        for i in range(layout.get("fillers", 0)):
            z.writestr("f/%05d" % i, b"")
        for e in layout["entries"]:
            info = zipfile.ZipInfo(e["name"])
            info.compress_type = zipfile.ZIP_DEFLATED
            kind = e.get("type", "file")
            if kind == "dir":
                info.external_attr = (0o40755 << 16) | 0x10
                z.writestr(info, b"")
                continue
            if kind == "symlink":
                info.create_system = 3
                info.external_attr = 0o120777 << 16
                z.writestr(info, e.get("target", "x"))
                continue
            if "mode" in e:
                info.create_system = 3
                info.external_attr = (0o100000 | e["mode"]) << 16
            else:
                info.create_system = 0  # no unix mode bits
            z.writestr(info, content(e))
    data = bytearray(raw.getvalue())
    flip = layout.get("flip_crc")
    if flip:
        name = flip.encode()
        # Both the local header and the central directory record carry the CRC-32.
        for sig, crc_at, name_len_at, name_at in ((b"PK\x03\x04", 14, 26, 30),
                                                   (b"PK\x01\x02", 16, 28, 46)):
            pos = data.find(sig)
            while pos >= 0:
                n = struct.unpack_from("<H", data, pos + name_len_at)[0]
                if bytes(data[pos + name_at:pos + name_at + n]) == name:
                    crc = struct.unpack_from("<I", data, pos + crc_at)[0]
                    struct.pack_into("<I", data, pos + crc_at, crc ^ 0x1)
                pos = data.find(sig, pos + 4)
    return bytes(data)


def main():
    with open(sys.argv[1]) as f:
        layout = json.load(f)
    out = make_tar(layout) if layout["format"] == "tar.gz" else make_zip(layout)
    if "cut" in layout:
        out = out[:layout["cut"]]
    with open(sys.argv[2], "wb") as f:
        f.write(out)


main()

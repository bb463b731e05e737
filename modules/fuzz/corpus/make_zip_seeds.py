#!/usr/bin/env python3
"""Writes the seed inputs of the zip archive fuzzer into zip/.

Each file name starts with the outcome the harness must give for it: "ok"
(every entry read and extracted) or "codec" (the archive or an entry
refused); the replay test checks that outcome.
"""
import io
import pathlib
import struct
import zipfile
import zlib


def archive(entries, compression=zipfile.ZIP_STORED):
    """entries: (name, bytes) pairs, or (ZipInfo, bytes)."""
    buffer = io.BytesIO()
    with zipfile.ZipFile(buffer, "w", compression) as out:
        for name, data in entries:
            out.writestr(name, data)
    return buffer.getvalue()


def symlink_entry(name, target):
    info = zipfile.ZipInfo(name)
    info.create_system = 3
    info.external_attr = (0o120777 << 16)
    return info, target


def with_declared_size(data, size):
    """The archive with every uncompressed size field of its only entry set."""
    data = bytearray(data)
    local = data.find(b"PK\x03\x04")
    central = data.find(b"PK\x01\x02")
    struct.pack_into("<I", data, local + 22, size)
    struct.pack_into("<I", data, central + 24, size)
    return bytes(data)


def stored_with_descriptor(name, payload, signature=True, truncate_descriptor=False):
    """A stored entry with a data descriptor after its data, as streamed
    writers make it."""
    crc = zlib.crc32(payload)
    local = struct.pack("<IHHHHHIIIHH", 0x04034B50, 20, 0x0008, 0, 0, 0, 0, 0, 0, len(name), 0) + name
    descriptor = (struct.pack("<I", 0x08074B50) if signature else b"") + struct.pack("<III", crc, len(payload), len(payload))
    body = local + payload + descriptor
    central = struct.pack("<IHHHHHHIIIHHHHHII", 0x02014B50, 20, 20, 0x0008, 0, 0, 0, crc, len(payload), len(payload),
                          len(name), 0, 0, 0, 0, 0, 0) + name
    end = struct.pack("<IHHHHIIH", 0x06054B50, 0, 0, 1, 1, len(central), len(body), 0)
    if truncate_descriptor:
        # The central directory claims more data than lies before it, so the
        # descriptor would run past the end of the file.
        central = bytearray(central)
        struct.pack_into("<I", central, 20, len(payload) + 40)
        struct.pack_into("<I", central, 24, len(payload) + 40)
        central = bytes(central)
    return body + central + end


LIBRARY = b"\x7fELF\x02\x01\x01" + bytes((i * 7919) & 0xFF for i in range(300))
TEXT = b"".join(b"line %d of a compressible file\n" % i for i in range(40))

SEEDS = {
    "ok-stored": archive([("lib/arm64/libfoo.so", LIBRARY), ("lib/", b"")]),
    "ok-deflated": archive([("assets/readme.txt", TEXT)], zipfile.ZIP_DEFLATED),
    "ok-descriptor": stored_with_descriptor(b"libbar.so", LIBRARY[:64]),
    "ok-descriptor-unsigned": stored_with_descriptor(b"libbar.so", LIBRARY[:64], signature=False),
    "codec-traversal": archive([("../outside.txt", b"escaped"), ("a/../../outside2.txt", b"escaped")]),
    "codec-absolute": archive([("/tmp/absolute.txt", b"escaped")]),
    "codec-symlink": archive([symlink_entry("link", b"../../sentinel")]),
    "codec-bomb": with_declared_size(archive([("zeros.bin", bytes(200000))], zipfile.ZIP_DEFLATED), 100),
    "codec-not-zip": b"just some text, not an archive\n",
    "codec-duplicate": archive([("same.txt", b"first"), ("same.txt", b"second")]),
    "codec-descriptor-past-end": stored_with_descriptor(b"libbar.so", LIBRARY[:64], truncate_descriptor=True),
}


def main():
    folder = pathlib.Path(__file__).resolve().parent / "zip"
    folder.mkdir(exist_ok=True)
    for name, data in SEEDS.items():
        (folder / (name + ".zip")).write_bytes(data)


if __name__ == "__main__":
    import warnings
    warnings.simplefilter("ignore")
    main()

#!/usr/bin/env python3
"""Writes the seed inputs of the index.db metadata fuzzer into db_metadata/.

Each file name starts with the outcome the reader must give for it: "ok",
"codec" (codec error) or "assert" (assertion failure); the replay test checks
that outcome.
"""
import pathlib


def packed(value):
    """Signed LEB128."""
    out = bytearray()
    while True:
        byte = value & 0x7F
        value >>= 7
        if (value == 0 and not byte & 0x40) or (value == -1 and byte & 0x40):
            out.append(byte)
            return bytes(out)
        out.append(byte | 0x80)


def header(features=0, layout=(0, 1, 8, 8, 8)):
    return b"10mrtSbD" + (0xF1).to_bytes(4, "little") + bytes(layout) + b"\0\0\0" + features.to_bytes(4, "little")


def record(*values):
    return b"".join(packed(v) for v in values)


def directory(parent, key, ident):
    return record(1, parent, key, 0, ident)


def stream(parent, key, ident):
    return record(1, parent, key, 1, ident)


def l0(stream_id, *members):
    return record(2, stream_id, *members)


def chunk(stream_id, value, offset, size):
    return record(3, stream_id, value, offset, size)


FULL = (header(0x1F)
        + directory(0, 1, 10) + directory(10, 2, 11) + directory(0, 3, 12)
        + b"\0\0\0"
        + stream(10, 1, 20) + stream(11, 1, 21) + stream(12, 7, 22)
        + l0(20, 100, 0, 200, 5, 8192, 4096) + l0(20, -5, 3, 99, 0, 0, 4096)
        + l0(21, 0, 0, 0, 0, 4096, 4096)
        + chunk(21, 1, 4096, 4096) + chunk(22, 2, 0, 128) + chunk(77, 3, 128, 64)
        + b"\0")

SEEDS = {
    "ok-header-only.bin": header(),
    "ok-full.bin": FULL,
    "ok-long-kind.bin": header() + bytes([0x81, 0x02]) + record(0, 1, 0, 2),
    "codec-truncated-header.bin": header()[:20],
    "codec-wrong-version-byte.bin": header(layout=(0, 2, 8, 8, 8)),
    "codec-wrong-magic.bin": b"10mrtSbd" + header()[8:],
    "codec-unknown-kind.bin": header() + directory(0, 1, 2) + record(9),
    "assert-truncated-record.bin": FULL[:-12],
    "assert-metadata-id.bin": header() + directory(0, 1, 1),
    "assert-root-id.bin": header() + stream(0, 1, 0),
    "assert-stream-under-root.bin": header() + stream(0, 1, 2),
    "assert-duplicate-directory-key.bin": header() + directory(0, 1, 2) + directory(0, 1, 3),
    "assert-id-reused-by-stream.bin": header() + directory(0, 1, 2) + stream(2, 1, 2),
    "assert-entry-type.bin": header() + record(1, 0, 1, 5, 2),
    "assert-l0-without-stream.bin": header() + directory(0, 1, 2) + l0(3, 0, 0, 0, 0, 0, 0),
    "assert-overlong-value.bin": header() + bytes([0x01] + [0x80] * 10 + [0x00]),
}

if __name__ == "__main__":
    folder = pathlib.Path(__file__).resolve().parent / "db_metadata"
    folder.mkdir(exist_ok=True)
    for name, data in SEEDS.items():
        (folder / name).write_bytes(data)

#!/usr/bin/env python3
"""Writes the seed inputs of the annotation decoder fuzzer into annotation/.

An input is one annotation stream: messages of a type byte, a little-endian
signed 32-bit payload length and the payload. Each file name starts with the
outcome the decoder must give for it: "ok" or "codec" (codec error); the
replay test checks that outcome. The whole-stream inputs go into
annotation_stream/, with the same naming.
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


def ints(*values):
    return b"".join(packed(v) for v in values)


def colour(value):
    return bytes([(value >> 16) & 0xFF, (value >> 8) & 0xFF, value & 0xFF, (value >> 24) & 0xFF])


def message(kind, payload, length=None):
    if length is None:
        length = len(payload)
    return bytes([kind]) + (length & 0xFFFFFFFF).to_bytes(4, "little") + payload


def counter_definition(key):
    return (ints(key, 0, 3, 1, 1000, 2, 3, 1, 0, 1, 2, 0) + colour(0xFF102030)
            + b"Idle\0" + colour(0xFF00) + b"Busy\0" + colour(0xFF)
            + b"Title\0Name\0units\0Description")


SEEDS = {
    "ok-empty": b"",
    "ok-text": message(1, ints(5, 0) + b"abc\0"),
    "ok-coloured-text": message(2, ints(6, 1) + colour(0x44112233) + b"hot"),
    "ok-text-two-nuls": message(2, ints(0, 0) + colour(0) + b"g\0\0"),
    "ok-names": message(3, ints(7, 1, 2) + b"Render\0") + message(4, ints(8, 2) + b"Frames"),
    "ok-visual": message(5, ints(9) + b"shot\0\x89PNG\0"),
    "ok-markers": message(6, ints(10) + b"mark") + message(7, ints(11) + colour(0x80FF0000) + b"red\0"),
    "ok-counter": message(8, counter_definition(5)) + message(9, ints(12, 0, 5, -42))
    + message(10, ints(13, 0, 5, 1, 99)) + message(10, ints(14, 0, 5, 0, 99)),
    "ok-cam": message(13, ints(1) + b"Frame") + message(11, ints(1, 2, -1) + b"GPU\0")
    + message(12, ints(1, 7, 2, 5000, 250) + colour(0xFF00FF00) + ints(6, 2, 1, 2) + b"draw\0")
    + message(14, ints(1, 8, 2, 6000) + colour(0x12345678) + b"blit")
    + message(15, ints(1, 8, 6001, 7, 1, 3)) + message(16, ints(1, 8, 6002)),
    "ok-unknown-type": message(0, b"\1\2\3") + message(17, b"") + message(200, ints(1)),
    "ok-truncated-record": message(1, ints(5, 0) + b"abc") + message(1, b"\1\0", length=40),
    "codec-empty-payload": message(1, b"", length=0),
    "codec-negative-length": message(13, b"", length=-1),
    "codec-short-colour": message(2, ints(1, 0) + b"\x11\x22\x33"),
    "codec-over-long-int": message(1, b"\x80" * 10 + b"\0"),
    "codec-int-runs-out": message(6, b"\x80" * 10),
    "codec-big-dependency-count": message(15, ints(1, 2, 3, 4, 0x7FFFFFFF, 1, 2, 3)),
    "codec-big-activity-count": message(8, ints(1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x7FFFFFFF, 0) + colour(0)),
    "codec-key-too-large": message(9, ints(1000, 0, -1, 1)),
    "codec-definition-key-too-large": message(8, counter_definition(-65536)),
}


def stream(version, cuts, records, tid=11, pid=22):
    """A whole-stream input: version byte, cut count, 16-bit cuts, then the
    connection header and the records."""
    head = tid.to_bytes(4, "little") + pid.to_bytes(4, "little") + (b"\0" if version >= 3 else b"")
    out = bytes([version - 1, len(cuts)]) + b"".join(c.to_bytes(2, "little") for c in cuts)
    return out + head + records


ALL_RECORDS = b"".join(SEEDS[name] for name in ("ok-text", "ok-names", "ok-visual", "ok-markers", "ok-counter",
                                                "ok-cam"))

STREAM_SEEDS = {
    "ok-version-1-whole": stream(1, [], ALL_RECORDS),
    "ok-version-5-split": stream(5, [3, 9, 10, 14, 40, 41, 90, 200], ALL_RECORDS),
    "ok-version-3-header-split": stream(3, [1, 2, 3, 8], SEEDS["ok-cam"]),
    "ok-truncated-record": stream(2, [20], SEEDS["ok-truncated-record"]),
    "codec-unknown-type": stream(4, [12], SEEDS["ok-text"] + b"\x11" + SEEDS["ok-text"]),
    "codec-length-minus-one": stream(5, [], SEEDS["ok-text"] + message(1, b"", length=-1) + SEEDS["ok-text"]),
    "codec-key-too-large": stream(1, [15], SEEDS["codec-key-too-large"] + SEEDS["ok-markers"]),
}


def main():
    folder = pathlib.Path(__file__).resolve().parent / "annotation"
    folder.mkdir(exist_ok=True)
    for name, data in SEEDS.items():
        (folder / (name + ".bin")).write_bytes(data)
    streams = pathlib.Path(__file__).resolve().parent / "annotation_stream"
    streams.mkdir(exist_ok=True)
    for name, data in STREAM_SEEDS.items():
        (streams / (name + ".bin")).write_bytes(data)


if __name__ == "__main__":
    main()

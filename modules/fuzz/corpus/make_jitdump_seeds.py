#!/usr/bin/env python3
"""Writes the seed inputs of the jitdump fuzzer into jitdump/.

Each file name starts with the outcome the harness must give for it: "ok"
(read to its end), "codec" (cut short for malformed data) or "assert" (cut
short by the reader's bounds check); the replay test checks that outcome.
The "ok-node" seed is made of records that node wrote (needs node on PATH).
"""
import os
import pathlib
import struct
import subprocess
import tempfile

OUT = pathlib.Path(__file__).resolve().parent / "jitdump"


class Builder:
    def __init__(self, big=False):
        self.order = ">" if big else "<"
        self.data = bytearray()

    def pack(self, fmt, *values):
        self.data += struct.pack(self.order + fmt, *values)
        return self

    def header(self, pid=1, version=1, size=40):
        return self.pack("IIIIIIQQ", 0x4A695444, version, size, 62, 0, pid, 1000, 0)

    def record(self, kind, timestamp, body):
        self.pack("IIQ", kind, 16 + len(body), timestamp)
        self.data += body
        return self

    def body(self):
        return Builder(self.order == ">")

    def load(self, timestamp, pid, addr, size, name, index=0):
        b = self.body().pack("IIQQQQ", pid, pid, addr, addr, size, index)
        b.data += name.encode() + b"\0" + bytes(i % 256 for i in range(size))
        return self.record(0, timestamp, bytes(b.data))

    def move(self, timestamp, pid, old, new, size, index=0):
        return self.record(1, timestamp, bytes(self.body().pack("IIQQQQQ", pid, pid, new, old, new, size, index).data))

    def debug(self, timestamp, addr, entries, kind=2, declared=None):
        b = self.body().pack("QQ", addr, len(entries) if declared is None else declared)
        for entry_addr, line, name in entries:
            b.pack("QII", entry_addr, line, 0)
            b.data += name + b"\0"
        body = bytes(b.data)
        return self.record(kind, timestamp, body + bytes(max(0, 32 - len(body))))

    def unwinding(self, timestamp, size, hdr):
        b = self.body().pack("QQQ", size, hdr, 0)
        b.data += bytes(size)
        return self.record(4, timestamp, bytes(b.data))


def seeds():
    yield "ok-little", Builder().header(7).load(10, 7, 0x1000, 0x100, "X").load(20, 7, 0x1080, 0x100, "Y") \
        .load(30, 7, 0x2000, 0x100, "Z").move(50, 7, 0x1000, 0x5000, 0x100, 3)
    yield "ok-big", Builder(True).header(7, 2).load(10, 7, 0x1000, 16, "big").debug(5, 0x1000, [(0x1000, 1, b"a.js")])
    yield "ok-debug-marker", Builder().header(1).debug(5, 0x10, [(0x10, 1, b"A"), (0x12, 2, b"\xff"),
                                                                  (0x14, 3, b"\xff")]) \
        .debug(6, 0x10, [], kind=0xFFFFFFFF).load(7, 1, 0x10, 8, "f").unwinding(8, 16, 8)
    yield "ok-out-of-order", Builder().header(1).load(30, 1, 0x1000, 16, "late").load(10, 1, 0x1000, 16, "early") \
        .record(7, 11, b"skip").record(3, 12, b"").load(13, 1, 0x3000, 1, "after close")
    yield "ok-bad-move", Builder().header(42).move(50, 42, 0x1000, 0x5000, 0x100).load(60, 42, 0x1000, 4, "f")
    yield "codec-version", Builder().header(1, 3)
    yield "codec-magic", Builder().pack("IIIIIIQQ", 0x12345678, 1, 40, 0, 0, 1, 0, 0)
    yield "codec-short", Builder().pack("I", 0x4A695444).pack("35s", b"")
    yield "codec-record-size", Builder().header(1).load(1, 1, 0x10, 1, "a").pack("IIQ", 0, 15, 2)
    yield "codec-past-end", Builder().header(1).load(1, 1, 0x10, 1, "a").pack("IIQ", 0, 100, 2).pack("Q", 0)
    yield "codec-name", Builder().header(1).record(0, 1, b"\x01" * 40)
    yield "codec-code-size", Builder().header(1).record(0, 1, struct.pack("<IIQQQQ", 1, 1, 0, 0, 5, 0) + b"n\0ab")
    yield "codec-move-length", Builder().header(1).record(1, 1, bytes(56))
    yield "codec-marker-first", Builder().header(1).debug(1, 0x10, [(0x10, 1, b"\xff")])
    yield "codec-debug-short", Builder().header(1).record(2, 1, bytes(16))
    yield "codec-unwinding", Builder().header(1).record(4, 1, struct.pack("<QQQ", 4, 8, 0))
    yield "assert-debug-count", Builder().header(1).load(1, 1, 0x10, 1, "a") \
        .debug(2, 0x10, [(0x10, 1, b"only")], declared=2)
    yield "assert-huge-count", Builder().header(1).debug(2, 0x10, [(0x10, 1, b"a")], declared=2**64 - 1)


def node_seed():
    """Header, the first records and the first debug info record of a node run."""
    with tempfile.TemporaryDirectory() as scratch:
        subprocess.run(["node", "--perf-prof", "--perf-prof-unwinding-info", "-e",
                        "let s=0; function f(i){return i*2+1} for(let i=0;i<3e6;i++){s+=f(i)}"],
                       cwd=scratch, check=True, stdout=subprocess.DEVNULL)
        dump = next(pathlib.Path(scratch).glob("jit-*.dump")).read_bytes()
    records = []
    at = 40
    while at + 16 <= len(dump):
        kind, size = struct.unpack_from("<II", dump, at)
        records.append((kind, dump[at:at + size]))
        at += size
    first_debug = next(i for i, (kind, _) in enumerate(records) if kind == 2)
    chosen = records[:4] + records[first_debug:first_debug + 3]
    return dump[:40] + b"".join(record for _, record in chosen)


def main():
    OUT.mkdir(exist_ok=True)
    for name, builder in seeds():
        (OUT / (name + ".dump")).write_bytes(bytes(builder.data))
    (OUT / "ok-node.dump").write_bytes(node_seed())


if __name__ == "__main__":
    main()

#!/usr/bin/env python3
"""Writes the seeds of the perf block fuzzer: perf data blocks of CPU 1 under
the fixed attribute set of src/perf_block_input.cpp, every 64-bit word packed.
usage: make_seeds.py [folder]"""
import os
import sys

folder = sys.argv[1] if len(sys.argv) > 1 else os.path.dirname(os.path.abspath(__file__))
M64 = (1 << 64) - 1
USER, KERNEL = (-512) & M64, (-128) & M64


def packed(value):
    if value >= 1 << 63:
        value -= 1 << 64
    out = bytearray()
    while True:
        group = value & 0x7F
        value >>= 7
        done = (value == 0 and not group & 0x40) or (value == -1 and group & 0x40)
        out.append(group if done else group | 0x80)
        if done:
            return bytes(out)


def record(kind, misc, words):
    size = 8 * (len(words) + 1)
    return packed(kind | misc << 32 | size << 48) + b"".join(packed(w & M64) for w in words)


def pid_tid(pid, tid):
    return pid | tid << 32


def text(name):
    raw = name.encode() + b"\0" * (8 - len(name) % 8)
    return [int.from_bytes(raw[i:i + 8], "little") for i in range(0, len(raw), 8)]


def trailer(pid, tid, time, id_):
    return [pid_tid(pid, tid), time, 1, id_]


def head(id_, ip, pid, tid, time):
    return [id_, ip, pid_tid(pid, tid), time, 1]


seeds = {
    "ok-clock-samples": record(9, 2, head(100, 0x401000, 7, 7, 1000) + [2, USER, 0x401000, 2, 0x7ff0, 0x401000])
    + record(9, 1, head(100, 0xffff800000001000, 7, 7, 2000) + [0, 0]),
    "ok-side-band": record(1, 0, [pid_tid(7, 7), 0x400000, 0x1000, 0] + text("/bin/app") + trailer(7, 7, 900, 600))
    + record(10, 1 << 14, [pid_tid(7, 7), 0x500000, 0x1000, 0, 40 | 0xAABBCCDD << 32, 1, 2, 0] + text("/lib/x.so")
             + trailer(7, 7, 901, 600))
    + record(3, 1 << 13, [pid_tid(7, 7)] + text("app") + trailer(7, 7, 902, 600))
    + record(7, 0, [pid_tid(8, 7), pid_tid(8, 7), 903] + trailer(8, 8, 903, 600))
    + record(15, 1 << 13, [pid_tid(8, 8)] + trailer(7, 7, 904, 600))
    + record(15, 0, [pid_tid(7, 7)] + trailer(8, 8, 905, 600))
    + record(14, 1 << 14, trailer(8, 8, 906, 600))
    + record(2, 0, [600, 3] + trailer(8, 8, 907, 600))
    + record(13, 0, [3] + trailer(8, 8, 908, 600))
    + record(4, 0, [pid_tid(8, 7), pid_tid(8, 7), 909] + trailer(8, 8, 909, 600))
    + record(16, 0, [1, 2, 3]),
    "ok-group-and-metric": record(9, 2, head(300, 0x401000, 7, 7, 1000) + [2, 10, 300, 0, 20, 301, 0, 1, 0x401000])
    + record(9, 2, head(300, 0x401000, 7, 7, 1100) + [2, 15, 300, 0, 18, 301, 1, 1, 0x401000])
    + record(5, 0, [1200, 400, 400] + trailer(7, 7, 1200, 400))
    + record(9, 2, head(400, 0x401000, 7, 7, 1300) + [4000, 99, 400])
    + record(6, 0, [1400, 400, 400] + trailer(7, 7, 1400, 400))
    + record(9, 2, head(400, 0x401000, 7, 7, 1500) + [4000, 90, 400])
    + record(9, 1, head(500, 0xffff800000001000, 7, 7, 1600) + [2, KERNEL, 0xffff800000001000]),
    "codec-cut-word": record(9, 2, head(100, 0x401000, 7, 7, 1000) + [0, 0])[:-1] + b"\x80",
    "codec-unknown-id": record(9, 2, head(555, 0x401000, 7, 7, 1000) + [0, 0]),
    "codec-long-collector-record": packed(0x8001 | 0xFFFF << 32 | 0xFFFF << 48) + packed(0xFFFFFFFF),
    "assert-cpumode-7": record(9, 7, head(100, 0x401000, 7, 7, 1000) + [1, 0x401000, 0]),
}
for name, data in seeds.items():
    with open(os.path.join(folder, name + ".bin"), "wb") as f:
        f.write(data)

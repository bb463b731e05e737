#!/usr/bin/env python3
"""Writes the seeds of the SPE aux fuzzer: one SPE device's aux stream, the
packets encoded byte by byte; the fuzz entry maps raw times t to
(t % 4100) - 100 and decodes the stream as two ranges, its halves (a record
cut by the middle is lost). usage: make_seeds.py [folder]"""
import os
import sys

folder = sys.argv[1] if len(sys.argv) > 1 else os.path.dirname(os.path.abspath(__file__))


def packet(header, payload=0, size=0):
    return bytes([header]) + payload.to_bytes(size, "little")


def record(time, pc=0x400000, context=None, latency=(0, 30)):
    data = packet(0xB0, pc, 8) + packet(0x98 | latency[0], latency[1], 2) + packet(0x62, 2, 4)
    data += packet(0x53, 0x11, 2) + packet(0x49, 3, 1) + packet(0xB3, 0xABC, 8)
    if context is not None:
        data += packet(0x64, context, 4)
    return data + packet(0x71, time, 8)


KERNEL = (1 << 55) | 0xFFFF800000001000
seeds = {
    "ok-records": record(150, context=2) + packet(0x00) + record(200, context=2) + record(250, KERNEL) +
    packet(0x01) + record(700, context=9) + record(800, context=9) + record(1200, KERNEL, context=5) +
    record(3000),
    "ok-before-start-and-late": record(20) + record(4099 + 4100) + record(50) + packet(0x20, 0, 0) +
    bytes([0x98, 1, 0]) + packet(0x71, 600, 8),
    "codec-prefix-after-prefix": bytes([0x20, 0x21]) + record(150),
    "codec-reserved-op-class": packet(0x4B, 0, 1) + record(160),
    "assert-counter-twice": packet(0x98, 1, 2) + packet(0x98, 2, 2) + packet(0x71, 150, 8),
}
for name, data in seeds.items():
    with open(os.path.join(folder, name + ".bin"), "wb") as f:
        f.write(data)

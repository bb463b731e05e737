#!/usr/bin/env python3
"""Writes the seeds of the nxstats fuzzer: byte 0 is the source device, byte 1
the statistics mode, the rest the statistics blob (32-bit little-endian
words). Each seed's name starts with the outcome the replay test expects (ok,
codec: the parser rejects the blob).

Run from anywhere:  modules/fuzz/corpus/make_nxstats_seeds.py
"""

import os
import struct

ROOT = os.path.dirname(os.path.abspath(__file__))
FOLDER = "nxstats"


def write(name, device, mode, blob):
    os.makedirs(os.path.join(ROOT, FOLDER), exist_ok=True)
    with open(os.path.join(ROOT, FOLDER, name), "wb") as out:
        out.write(bytes([device, mode]) + blob)


def words(values):
    return struct.pack("<%dI" % len(values), *values)


def rows(count, length, fill):
    """`count` rows of `length` words; fill(row, word) gives each word."""
    return words([fill(r, w) for r in range(count) for w in range(length)])


def main():
    write("ok-mode0-one-row.bin", 1, 0, rows(1, 16, lambda r, w: w * 3))
    write("ok-mode0-all-zero.bin", 2, 0, bytes(64))
    write("ok-mode0-device1-two-batches.bin", 1, 0, rows(513, 16, lambda r, w: 1 if w == 3 and r % 97 == 0 else 0))
    write("ok-mode0-device2-two-batches.bin", 2, 0, rows(1025, 16, lambda r, w: r if w == 15 and r % 256 == 0 else 0))
    write("ok-mode1-device1.bin", 1, 1, rows(3, 32, lambda r, w: (r + 1) * 100 + w if r != 1 else 0))
    write("ok-mode1-device2.bin", 2, 1, rows(2, 64, lambda r, w: 0x10000 * r + w))
    write("ok-mode1-device2-only-word-40.bin", 2, 1, rows(1, 64, lambda r, w: 5 if w == 40 else 0))
    write("ok-mode1-device2-two-batches.bin", 2, 1, rows(257, 64, lambda r, w: 7 if r in (0, 256) and w == 0 else 0))
    write("codec-empty.bin", 1, 0, b"")
    write("codec-no-mode.bin", 1, 2, bytes(64))
    write("codec-device-3.bin", 3, 0, bytes(64))
    write("codec-mode-7.bin", 1, 7, bytes(64))
    write("codec-66-bytes.bin", 1, 0, bytes(66))
    write("codec-68-bytes.bin", 2, 0, bytes(68))
    write("codec-mode1-device2-320-bytes.bin", 2, 1, bytes(320))
    write("codec-mode1-device1-192-bytes.bin", 1, 1, bytes(192))


if __name__ == "__main__":
    main()

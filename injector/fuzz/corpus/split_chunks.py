#!/usr/bin/env python3
"""Splits a recording file at its chunk boundaries: split_chunks.py FILE PREFIX
writes PREFIX-0.bin, PREFIX-1.bin, ... (one chunk each)."""
import struct
import sys

data = open(sys.argv[1], "rb").read()
offset = 0
n = 0
while offset + 16 <= len(data):
    size = struct.unpack(">q", data[offset + 8:offset + 16])[0]
    open(f"{sys.argv[2]}-{n}.bin", "wb").write(data[offset:offset + size])
    offset += size
    n += 1

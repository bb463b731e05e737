#!/usr/bin/env python3
"""Writes the seeds of the vntr_uds fuzzer from the encoded fixtures of the
graphics instrumentation estate's program test: whole streams (vipra packets,
or a bare software-trace stream) and malformed ones. The first byte of every
seed seeds the fuzzer's chunk sizes. Each seed's name starts with the outcome
the replay test expects (ok, codec, assert).

Run from anywhere:  modules/fuzz/corpus/make_vntr_uds_seeds.py
"""

import os
import struct
import sys

ROOT = os.path.dirname(os.path.abspath(__file__))
FOLDER = "vntr_uds"
sys.path.insert(0, os.path.join(ROOT, "..", "..", "jubrelformat", "src", "estate_vntr_uds", "testdata"))
import write_vntr_capture as v  # noqa: E402


def write(name, seed, data):
    os.makedirs(os.path.join(ROOT, FOLDER), exist_ok=True)
    with open(os.path.join(ROOT, FOLDER, name), "wb") as out:
        out.write(bytes([seed]) + data)


def small_stream():
    """Header, table, counters, a huge packet and a short OpenCL trace."""
    trace = v.Trace()
    trace.directory([("CINSTR_TL_NEW_COMMAND", "@tp", "command"),
                     ("CINSTR_TL_RET_COMMAND_QUEUE", "@tpp", "command,queue"),
                     ("CINSTR_TL_DEL_COMMAND", "@tp", "command")])
    trace.message(0, 100, 0x10)
    trace.message(1, 101, 0x10, 0x40)
    trace.message(2, 200, 0x10)
    return (v.stream_header(0) + v.lookup_table([(1, "Foo")]) + v.hw_counters(50, [(1, 3)]) +
            v.hw_counters(60, [(1, 4)]) + v.huge(70, b"\1\2") + v.packet(1, 0, trace.bytes))


def main():
    write("ok-opencl-commands.bin", 0x11, v.opencl_stream())
    write("ok-small-stream.bin", 0x05, small_stream())
    write("ok-version-7.bin", 0x07, bytes([7]) + small_stream())
    write("ok-rejected-header.bin", 0x21, v.stream_header(5) + v.hw_counters(50, [(1, 3)]))
    write("ok-unrecognised-stream.bin", 0x09, v.stream_header(0) + v.packet(1, 2 * 8, b"\4\8\4"))
    write("ok-bare-trace.bin", 0x03, v.opencl_trace()[:0] + bytes([3, 8]) + struct.pack("<I", 0))
    # A timeline stream whose directory declares no message, then an id.
    write("codec-empty-directory-then-id.bin", 0x13,
          v.stream_header(0) + v.packet(1, 0, bytes([4, 8, 4]) + struct.pack("<II", 0, 0)))
    # A stream header whose magic is wrong.
    bad = bytearray(v.stream_header(0))
    bad[8] ^= 0xFF
    write("assert-bad-magic.bin", 0x17, bytes(bad))


if __name__ == "__main__":
    main()

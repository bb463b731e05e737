#!/usr/bin/env python3
"""Writes a capture whose only data is a "PERFETTO" stream on fd 7, the given
trace bytes split over two external frames:
usage: write_perfetto_capture.py capture_dir trace.bin"""
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "pass_one",
                                "frame_decoder", "testdata"))
import capture_writer as cw  # noqa: E402


def main():
    with open(sys.argv[2], "rb") as source:
        trace = source.read()
    half = len(trace) // 2
    frames = [
        cw.frame_summary(1_700_000_000_000_000_000, 10, 1000, {"uname": "Linux h 6.1.0 #1"},
                         clock_monotonic_start=900) + cw.summary_core_name(0, 0x410FD0C0, "core0"),
        cw.frame_external(7, b"PERFETTO\n" + trace[:half]),
        cw.frame_external(7, trace[half:]),
    ]
    cw.write_capture(sys.argv[1], frames, cores=1)


if __name__ == "__main__":
    main()

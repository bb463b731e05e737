#!/usr/bin/env python3
"""Writes a capture whose data is the connection bytes of external programs,
each as external frames of its own file descriptor: the protocol line, then
the stream cut at the given offsets.
usage: write_external_capture.py capture_dir fd:line:stream.bin[:offset,offset...] ..."""
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "pass_one",
                                "frame_decoder", "testdata"))
import capture_writer as cw  # noqa: E402


def stream_frames(spec):
    parts = spec.split(":")
    fd, line, path = int(parts[0]), parts[1], parts[2]
    cuts = [int(c) for c in parts[3].split(",") if c] if len(parts) > 3 else []
    with open(path, "rb") as source:
        data = source.read()
    frames = []
    begin = 0
    first = True
    for end in cuts + [len(data)]:
        chunk = data[begin:end]
        if first:
            chunk = line.encode() + b"\n" + chunk
            first = False
        frames.append(cw.frame_external(fd, chunk))
        begin = end
    return frames


def main():
    frames = [
        cw.frame_summary(1_700_000_000_000_000_000, 10, 1000, {"uname": "Linux h 6.1.0 #1"},
                         clock_monotonic_start=900) + cw.summary_core_name(0, 0x410FD0C0, "core0"),
    ]
    for spec in sys.argv[2:]:
        frames.extend(stream_frames(spec))
    cw.write_capture(sys.argv[1], frames, cores=1)


if __name__ == "__main__":
    main()

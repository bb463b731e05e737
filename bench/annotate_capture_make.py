#!/usr/bin/env python3
"""Appends annotation client connections to a capture directory as external
frames, the way the capture daemon stores what it reads from its sockets:
each connection's bytes (identification line, header and records, as the
client sent them) cut into reads of 1 byte to 64 KiB, the connections' reads
interleaved, one file descriptor per connection. The frames go after the
frames already in the data files; a data file that would pass 512 MiB is
continued in the next one.

usage: annotate_capture_make.py capture_dir stream.bin...

Prints "streams <n> bytes <n> frames <n>": the connections, their bytes and
the external frames written.
"""
import os
import random
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "../modules/jubrelformat/pass_one/frame_decoder/testdata"))
import capture_writer as cw  # noqa: E402

FILE_BYTES = 512 * 1024 * 1024
FIRST_FD = 100


def main():
    if len(sys.argv) < 3:
        raise SystemExit(__doc__)
    directory, paths = sys.argv[1], sys.argv[2:]
    names = sorted(n for n in os.listdir(directory) if len(n) == 10 and n.isdigit())
    file_index = int(names[-1]) if names else 0
    out = open(os.path.join(directory, "%010d" % file_index), "ab")
    rng = random.Random(118)

    def emit(frame):
        nonlocal out, file_index
        if out.tell() + len(frame) + 4 > FILE_BYTES:
            out.close()
            file_index += 1
            out = open(os.path.join(directory, "%010d" % file_index), "wb")
        out.write(cw.u32(len(frame)) + frame)

    streams = []
    total = 0
    for i, path in enumerate(paths):
        with open(path, "rb") as source:
            data = source.read()
        streams.append([FIRST_FD + i, data, 0])
        total += len(data)
    frames = 0
    while streams:
        for stream in list(streams):
            fd, data, offset = stream
            # Mostly full socket reads, now and then a short one.
            size = 65536 if rng.random() < 0.7 else rng.randint(1, 65536)
            emit(cw.frame_external(fd, data[offset:offset + size]))
            frames += 1
            stream[2] = offset + size
            if stream[2] >= len(data):
                streams.remove(stream)
    out.close()
    print("streams %d bytes %d frames %d" % (len(paths), total, frames))


if __name__ == "__main__":
    main()

#!/usr/bin/env python3
"""Writes a little-endian 64-bit kessock.raw with many records: context
switches of tasks 1 and 2 over three cores, with a PC sample after every
tenth switch, for tests that interrupt a long conversion and for timing.

    make_large_kessock_capture.py OUTPUT_DIR RECORDS
"""

import os
import sys

import make_kessock_fixture as fixture


def main(argv):
    if len(argv) != 3:
        sys.stderr.write("usage: make_large_kessock_capture.py OUTPUT_DIR RECORDS\n")
        return 2
    layout = fixture.Layout(False, True)
    p = layout.pack
    count = int(argv[2])
    chunks = []
    for i in range(count):
        core = i % 3
        timestamp = 1000 + i
        if i % 10 == 9:
            chunks.append(fixture.record(layout, 7, core, timestamp, layout.word(0x8000 + (i % 0x4000))))
        else:
            chunks.append(fixture.record(layout, 3, core, timestamp, p("IB", 1 + i % 2, 0)))
    data = b"".join(chunks)
    os.makedirs(argv[1], exist_ok=True)
    with open(os.path.join(argv[1], "kessock.raw"), "wb") as out:
        out.write(fixture.kessock_file(layout, data=data, params=(len(data), len(data), 0, 0)))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))

#!/usr/bin/env python3
"""Writes one bare-metal capture as kessock.raw in the four layouts a target
can produce: big- and little-endian, with 4-byte and with 8-byte words. The
bytes are laid out from the file format's tables with `struct`, independently
of the decoder. Every file starts with three junk bytes before the magic.

    make_kessock_fixture.py OUTPUT_DIR

writes OUTPUT_DIR/{be,le}{32,64}/kessock.raw. Other scripts import
`kessock_file` and `records` to write variants of the same capture.
"""

import os
import struct
import sys

JUNK = b"\xa5\x00\x7f"

# The string table of the capture; indexes are byte offsets into it.
STRINGS = [
    "bench-target",  # capture name
    "main",
    "worker",
    "/app/firmware.elf",
    "Power",
    "Rail A",
    "mW",
    "Rail A power",
    "Rail B",
    "Temperature",
    "Die",
    "C",
]


def string_table(strings):
    table = b""
    index = {}
    for text in strings:
        index[text] = len(table)
        table += text.encode() + b"\0"
    return table, index


TABLE, AT = string_table(STRINGS)

CORES = [
    # core_key, midr, core_word, group_key, event types
    (0x100, 0x410FD034, 0x11, 7, [0x11, 0x08, 0x1B]),
    (0x101, 0x410FD034, 0x12, 3, [0x11, 0x08, 0x1B]),
    (0x102, 0x410FD083, 0x13, 7, [0xFFFFFFFF, 0x03, 0x04]),
]
EVENTS_PER_CORE = 4
TASKS = [(1000, 1, AT["main"]), (1100, 2, AT["worker"])]
MAPPINGS = [(1000, 1, 0x8000, 0x4000, 0x0, AT["/app/firmware.elf"])]
CHARTS = [
    # name, composition, rendering, flags
    (AT["Power"], 1, 2, 0x1 | 0x4),
    (AT["Temperature"], 2, 3, 0x8),
]
SERIES = [
    # chart, name, units, description, colour, multiplier, class, display, flags
    (0, AT["Rail A"], AT["mW"], AT["Rail A power"], 0x00FF0000, 0.5, 3, 2, 1),
    (0, AT["Rail B"], AT["mW"], 0, 0x0000FF00, 1.0, 1, 3, 0),
    (1, AT["Die"], AT["C"], 0, 0x000000FF, 0.01, 3, 4, 0),
]
# The data area of every layout is padded to this size with zero-length
# records, so that the data store parameters are equal in all four.
DATA_AREA = 512
BASE = 900
MULTIPLIER = 1000
DIVISOR = 24


class Layout:
    def __init__(self, big_endian, word64):
        self.order = ">" if big_endian else "<"
        self.big_endian = big_endian
        self.word64 = word64

    def pack(self, fmt, *values):
        return struct.pack(self.order + fmt, *values)

    def word(self, value):
        return self.pack("Q" if self.word64 else "I", value)

    def magic(self):
        text = b"KESSOK64" if self.word64 else b"KESSOK32"
        return text if self.big_endian else text[::-1]


def record(layout, rtype, core, timestamp, payload):
    body = layout.pack("IIQ", rtype, core, timestamp) + payload
    return layout.word(len(body)) + body


def records(layout):
    """The data area: every record type, in time order except one late record."""
    p = layout.pack
    out = b""
    # context switch: task 1 on core 0, reason 1 (waiting for I/O)
    out += record(layout, 3, 0, 1000, p("IB", 1, 1))
    # counter sample: task, custom count 1, three raw values, one custom pair
    out += record(layout, 1, 0, 1010, p("II", 1, 1) + p("QQQ", 40, 50, 2) + p("IQ", 0, 777))
    # counter sample with PC on core 1
    out += record(layout, 2, 1, 1020, p("II", 2, 0) + layout.word(0x8123) + p("QQQ", 5, 6, 7))
    # custom counter value
    out += record(layout, 4, 2, 1030, p("IIQ", 1, 2, 36))
    # annotation with trailing NULs
    out += record(layout, 5, 0, 1040, p("I", 1) + layout.word(5) + p("IIIB", 3, 4, 0x123456, 1) + b"abc\0\0")
    # a record written late: its timestamp is older than the one before
    out += record(layout, 6, 1, 1005, p("B", 0))
    # PC sample taking the previous record's timestamp
    out += record(layout, 7, 1, 0xFFFFFFFFFFFFFFFF, layout.word(0x8200))
    # PMU event value, cycle counter slot type on core 2
    out += record(layout, 8, 2, 1060, p("IQ", 0xFFFFFFFF, 99))
    # warning
    out += record(layout, 9, 1, 1070, p("I", 3))
    # counter sample after the first one on core 0: differences 60, 0, 5
    out += record(layout, 1, 0, 1080, p("II", 1, 0) + p("QQQ", 100, 50, 7))
    # a gap word: bit 63 (bit 31 in 4-byte words) with 4 bytes to skip
    gap_flag = 1 << 63 if layout.word64 else 1 << 31
    out += layout.word(gap_flag | 4) + b"\xee" * 4
    # a zero-length record
    out += layout.word(0)
    # The last record's body carries ignored bytes up to a multiple of 8, so
    # that the zero-length records padding the data area stay word-aligned.
    last = len(layout.word(0)) + 16 + 1
    fill = (8 - (len(out) + last) % 8) % 8
    out += record(layout, 6, 2, 1090, p("B", 1) + b"\xcc" * fill)
    return out


def kessock_file(layout, data=None, store_type=1, junk=JUNK, charts=None, series=None, name_index=None,
                 string_length=None, params=None, header_extra=b"", header_length=None):
    """The whole file: junk, magic, header, data area. The keywords replace
    parts of the capture, for the seeds of malformed files."""
    p = layout.pack
    if data is None:
        data = records(layout)
        data += b"\0" * (DATA_AREA - len(data))
    charts = CHARTS if charts is None else charts
    series = SERIES if series is None else series
    body = b""
    body += p("I", store_type)  # data_store_type (offset 16)
    body += p("I", AT["bench-target"] if name_index is None else name_index)  # name index
    body += p("Q", 0x0102030405060708)  # not interpreted
    body += p("I", 0x0A0B0C0D)  # not interpreted
    body += p("IIIIII", len(CORES), len(TASKS), len(MAPPINGS), EVENTS_PER_CORE, len(TABLE) + 3, len(series))
    body += p("QQQQ", BASE, MULTIPLIER, DIVISOR, 0x1122334455667788)
    body += p("I", len(TABLE) if string_length is None else string_length)  # used length
    body += TABLE + b"\0\0\0"  # capacity is three bytes larger
    for key, midr, word, group, types in CORES:
        slots = types + [0xDEAD] * (EVENTS_PER_CORE - len(types))
        body += p("QI", key, midr) + layout.word(word) + p("II", group, len(types))
        body += p("I" * EVENTS_PER_CORE, *slots)
    body += p("I", len(TASKS))
    for timestamp, task, name in TASKS:
        body += p("QII", timestamp, task, name)
    body += p("I", len(MAPPINGS))
    for timestamp, task, start, length, offset, name in MAPPINGS:
        body += p("QI", timestamp, task) + layout.word(start) + layout.word(length) + layout.word(offset)
        body += p("I", name)
    body += p("I", len(charts))
    for name, composition, rendering, flags in charts:
        body += p("IBBB", name, composition, rendering, flags)
    for chart, name, units, description, colour, multiplier, cls, display, flags in series:
        body += p("IIIII", chart, name, units, description, colour)
        body += p("d", multiplier) + p("BBB", cls, display, flags)
    # Padding to 8 bytes counted from the magic: magic, version and
    # header_length are the 16 bytes before `body`.
    while (16 + len(body)) % 8 != 0:
        body += b"\0"
    if params is None:
        params = (1024, len(data), 0, 0)
    body += p("QQQQ", *params) + layout.word(0x5151)
    if not layout.word64:
        body += b"\0" * 4  # a 32-bit target rounds its header up to 8 bytes
    body += header_extra
    if header_length is None:
        header_length = 16 + len(body)
    return junk + layout.magic() + p("II", 1, header_length) + body + data


LAYOUTS = {
    "be32": Layout(True, False),
    "be64": Layout(True, True),
    "le32": Layout(False, False),
    "le64": Layout(False, True),
}


def main(argv):
    if len(argv) != 2:
        sys.stderr.write("usage: make_kessock_fixture.py OUTPUT_DIR\n")
        return 2
    for name, layout in LAYOUTS.items():
        folder = os.path.join(argv[1], name)
        os.makedirs(folder, exist_ok=True)
        with open(os.path.join(folder, "kessock.raw"), "wb") as out:
            out.write(kessock_file(layout))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))

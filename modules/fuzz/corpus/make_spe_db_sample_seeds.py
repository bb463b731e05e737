#!/usr/bin/env python3
"""Writes the seed inputs of the SPE sample record fuzzer into spe_db_sample/.

An input is one SPE sample record of a thread stream of a capture's analysis
database, in the converter's encoding: packed core, sampled address and
executable path id (-1 without one), the top byte of the PC, a packed count
of counters each an index byte and a packed value, packed events and data
source, the operation class and subclass bytes, the field bits, then the
time since the previous sample and the data address, each behind a flag
byte. Each file name starts with the outcome the decoder must give for it:
"ok" or "assert" (a damaged record); the replay test checks that outcome.
"""
import pathlib

EVENTS, DATA_SOURCE, OPERATION = 1, 2, 4
KERNEL_PC_LOW = 0x00FF800000001000


def packed(value):
    """Signed LEB128."""
    out = bytearray()
    while True:
        byte = value & 0x7F
        value >>= 7
        if (value == 0 and not byte & 0x40) or (value == -1 and byte & 0x40):
            out.append(byte)
            return bytes(out)
        out.append(byte | 0x80)


def record(core=1, address=0x10, path=4, top=0, counters=((0, 40),), events=2, source=0, klass=0, subclass=0,
           parts=EVENTS, since=None, second=None, count=None):
    out = packed(core) + packed(address) + packed(path) + bytes([top])
    out += packed(len(counters) if count is None else count)
    for index, value in counters:
        out += bytes([index]) + packed(value)
    out += packed(events) + packed(source) + bytes([klass, subclass, parts])
    for value in (since, second):
        out += bytes([0]) if value is None else bytes([1]) + packed(value)
    return out


SEEDS = {
    # As the converter writes the samples of a capture: file offsets in the
    # program, a kernel address without a mapping, time since the previous
    # sample, a data address.
    "ok-program-first": record(),
    "ok-program-next": record(address=0x20, since=500_000),
    "ok-kernel": record(address=KERNEL_PC_LOW, path=2, top=0xFF, since=500_000),
    "ok-no-path": record(address=0x5000, path=-1),
    "ok-load": record(counters=((0, 30), (1, 10), (2, 5)), events=(1 << 2) | (1 << 3), source=8, klass=1,
                      parts=EVENTS | DATA_SOURCE | OPERATION, second=0x7FFF0000),
    "ok-branch": record(counters=(), events=(1 << 6) | (1 << 7), klass=2, subclass=3, parts=EVENTS | OPERATION),
    "ok-extremes": record(core=0xFFFFFFFF, address=-(1 << 63), path=(1 << 63) - 1, top=0xFF, events=-1,
                          source=0xFFFF, klass=0xFF, subclass=0xFF, parts=0xFF, since=(1 << 64) - 1,
                          second=-(1 << 63)),
    "ok-unsorted-counters": record(counters=((2, 5), (0, 30), (1, 10))),
    "ok-all-counter-indices": record(counters=[(i, i * 16) for i in range(256)]),
    "ok-trailing-bytes": record() + b"\x80\x80",
    "assert-empty": b"",
    "assert-cut-in-counters": record(counters=((0, 300), (1, 2)))[:8],
    "assert-no-last-flag": record()[:-1],
    "assert-cut-in-since": record(since=1 << 40)[:-3],
    "assert-over-long-core": bytes([0x80] * 10 + [0]) + record()[1:],
    "assert-repeated-index": record(counters=((1, 4), (0, 2), (1, 4))),
    "assert-huge-count": (record(count=10**9) + bytes(30))[:30],
    "assert-negative-count": record(count=-1),
    "assert-count-beyond-rest": record(count=40),
    "ok-wide-counter-value": record(counters=((0, 1 << 20),)),
}


def main():
    folder = pathlib.Path(__file__).resolve().parent / "spe_db_sample"
    folder.mkdir(exist_ok=True)
    for name, data in SEEDS.items():
        (folder / (name + ".bin")).write_bytes(data)


if __name__ == "__main__":
    main()

#!/usr/bin/env python3
"""Writes the seed inputs of the SPE report sample fuzzer into spe_report_sample/.

An input is one sample record of an SPE report thread stream: core, symbol
uid, offset in the symbol (packed), two raw bytes, a packed count of latency
counters each an index byte and a packed value, packed events and data
source, the operation class and subclass bytes, the presence byte, then two
optional packed values each behind a flag byte. Each file name starts with
the outcome the decoder must give for it: "ok" or "assert" (a damaged
record); the replay test checks that outcome.
"""
import pathlib

EVENTS, DATA_SOURCE, OPERATION = 1, 2, 4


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


def bits(*numbers):
    return sum(1 << n for n in numbers)


def record(core=0, uid=0, pos=0, latencies=(), events=0, source=0, klass=0, subclass=0, parts=0,
           interval=None, extra=None, count=None):
    out = packed(core) + packed(uid) + packed(pos) + bytes([0, 0])
    out += packed(len(latencies) if count is None else count)
    for index, value in latencies:
        out += bytes([index]) + packed(value)
    out += packed(events) + packed(source) + bytes([klass, subclass, parts])
    for value in (interval, extra):
        out += bytes([0]) if value is None else bytes([1]) + packed(value)
    return out


SEEDS = {
    "ok-no-packets": record(),
    "ok-interval": record(interval=5),
    "ok-big-interval": record(interval=(1 << 32) + 5, extra=-1),
    "ok-load-unknown-latency": record(latencies=[(0, 4095)], source=0, klass=1, parts=DATA_SOURCE | OPERATION),
    "ok-exec-zero": record(latencies=[(0, 12), (1, 10), (2, 5)]),
    "ok-late-prefetch": record(core=3, uid=7, pos=12, latencies=[(0, 30), (1, 10), (2, 5)], events=bits(12),
                               source=8, klass=1, parts=EVENTS | DATA_SOURCE | OPERATION),
    "ok-load-events": record(events=bits(2, 3, 19), klass=1, parts=EVENTS | OPERATION),
    "ok-memcpy-store": record(events=bits(2, 11), klass=1, subclass=0x21, parts=EVENTS | OPERATION),
    "ok-sve-load": record(events=bits(17, 24), klass=1, subclass=0x8C, parts=EVENTS | OPERATION),
    "ok-atomic": record(klass=1, subclass=0x0E, parts=OPERATION),
    "ok-tlb-walk": record(latencies=[(0, 9), (2, 7)], events=bits(4, 5), klass=1, parts=EVENTS | OPERATION),
    "ok-sme": record(klass=0, subclass=0x8A, parts=OPERATION),
    "ok-sve-other": record(events=bits(18, 24), klass=0, subclass=0x0E, parts=EVENTS | OPERATION),
    "ok-branch": record(events=bits(6, 7), klass=2, subclass=0x03, parts=EVENTS | OPERATION),
    "ok-unknown-class": record(events=bits(1), klass=3, parts=EVENTS | OPERATION),
    "ok-trailing-bytes": record(core=1) + b"\x80\x80",
    "ok-all-latency-indices": record(latencies=[(i, i * 16) for i in range(256)]),
    "assert-empty": b"",
    "assert-cut-in-latencies": record(latencies=[(0, 300), (1, 2)])[:9],
    "assert-no-last-flag": record()[:-1],
    "assert-over-long-core": bytes([0x80] * 10 + [0]) + record()[1:],
    "assert-repeated-index": record(latencies=[(1, 4), (1, 4)]),
    "assert-huge-count": record(count=10**9) + bytes(20),
    "assert-negative-count": record(count=-1),
}


def main():
    folder = pathlib.Path(__file__).resolve().parent / "spe_report_sample"
    folder.mkdir(exist_ok=True)
    for name, data in SEEDS.items():
        (folder / (name + ".bin")).write_bytes(data)


if __name__ == "__main__":
    main()

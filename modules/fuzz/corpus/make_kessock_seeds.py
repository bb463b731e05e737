#!/usr/bin/env python3
"""Writes the seed inputs of the kessock fuzzer into kessock/.

The captures come from the kessock test fixture generator
(modules/kessock/src/testing/make_kessock_fixture.py): the four layouts of
its capture, variants of every malformed header, other store types, bad
records and truncations. Each file name starts with the outcome the harness
must give for it: "ok" (decoded to its end, or not a kessock file at all),
"codec" (a malformed header) or "assert" (a violated bound or a bad record);
the replay test checks that outcome.
"""
import pathlib
import struct
import sys

HERE = pathlib.Path(__file__).resolve().parent
OUT = HERE / "kessock"
sys.path.insert(0, str(HERE.parents[1] / "kessock" / "src" / "testing"))

import make_kessock_fixture as fx  # noqa: E402


def main():
    OUT.mkdir(exist_ok=True)
    for old in OUT.glob("*.raw"):
        old.unlink()
    seeds = {}
    for name, layout in fx.LAYOUTS.items():
        seeds["ok-" + name] = fx.kessock_file(layout)
    le64 = fx.LAYOUTS["le64"]
    le32 = fx.LAYOUTS["le32"]
    be32 = fx.LAYOUTS["be32"]
    data = fx.records(le64)
    data += b"\0" * (fx.DATA_AREA - len(data))

    # Other stores: a plain stream, and a ring whose oldest record sits in
    # the middle of the area (both halves hold records).
    seeds["ok-generic"] = fx.kessock_file(le64, store_type=3)
    first = fx.record(le64, 6, 0, 2000, struct.pack("<B", 0))
    second = fx.record(le64, 6, 1, 1990, struct.pack("<B", 1))
    ring = second + b"\0" * 8 + first
    seeds["ok-circular"] = fx.kessock_file(
        le64, data=ring, store_type=2, params=(len(ring), len(second) + 8 + len(ring), len(second) + 8, 0))
    seeds["ok-no-magic"] = b"KESSOK6" + b"\0" * 40
    seeds["ok-version-4"] = fx.kessock_file(le64)[:11] + struct.pack("<I", 4) + fx.kessock_file(le64)[15:]

    bad_charts = lambda composition=1, rendering=1: [(0, composition, rendering, 0)]
    one_series = lambda chart=0, cls=1, display=1: [(chart, 0, 0, 0, 0, 1.0, cls, display, 0)]
    seeds["codec-store-type-6"] = fx.kessock_file(le64, store_type=6)
    seeds["codec-string-length"] = fx.kessock_file(le64, string_length=len(fx.TABLE) + 4)
    seeds["codec-string-index"] = fx.kessock_file(le32, name_index=len(fx.TABLE))
    seeds["codec-composition-4"] = fx.kessock_file(le64, charts=bad_charts(composition=4), series=one_series())
    seeds["codec-rendering-0"] = fx.kessock_file(be32, charts=bad_charts(rendering=0), series=one_series())
    seeds["codec-chart-index"] = fx.kessock_file(le64, charts=bad_charts(), series=one_series(chart=1))
    seeds["codec-class-4"] = fx.kessock_file(le64, charts=bad_charts(), series=one_series(cls=4))
    seeds["codec-display-6"] = fx.kessock_file(le64, charts=bad_charts(), series=one_series(display=6))
    seeds["codec-read-after-write"] = fx.kessock_file(le64, params=(1024, 16, 32, 0))
    seeds["codec-length-bit-63"] = fx.kessock_file(le64, params=(1 << 63, 16, 0, 0))

    seeds["assert-header-length-15"] = fx.kessock_file(le64, header_length=15)
    seeds["assert-header-length-beyond"] = fx.kessock_file(le64, header_length=5000)
    seeds["assert-trailing-8"] = fx.kessock_file(le64, header_extra=b"\0" * 8)
    seeds["assert-store-type-0"] = fx.kessock_file(le64, store_type=0)
    seeds["assert-write-beyond-area"] = fx.kessock_file(le64, params=(1024, 4096, 0, 0))
    seeds["assert-record-type-10"] = fx.kessock_file(le64, data=fx.record(le64, 10, 0, 5, b""))
    seeds["assert-reason-2"] = fx.kessock_file(le64, data=fx.record(le64, 3, 0, 5, struct.pack("<IB", 1, 2)))
    seeds["assert-core-beyond"] = fx.kessock_file(
        le64, data=fx.record(le64, 1, 3, 5, struct.pack("<IIQQQ", 1, 0, 1, 2, 3)))
    seeds["assert-short-body"] = fx.kessock_file(le64, data=le64.word(8) + b"\0" * 8)
    whole = fx.kessock_file(le64)
    for cut in (40, 200, 400):
        seeds["assert-cut-%d" % cut] = whole[:cut]
    for name, content in sorted(seeds.items()):
        (OUT / (name + ".raw")).write_bytes(content)


if __name__ == "__main__":
    main()

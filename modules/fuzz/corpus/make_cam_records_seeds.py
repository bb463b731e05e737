#!/usr/bin/env python3
"""Writes the seeds of the CAM records fuzzer (see include/fuzz/cam_records_input.h).

Each seed's name starts with the outcome the input function gives for it.
Usage: make_cam_records_seeds.py [folder]   (default: the cam_records folder
next to this script).
"""
import os
import sys


def packed(value):
    out = bytearray()
    while True:
        group = value & 0x7F
        value >>= 7
        if (value == 0 and not group & 0x40) or (value == -1 and group & 0x40):
            out.append(group)
            return bytes(out)
        out.append(group | 0x80)


def u32(value):
    # Unsigned 32-bit fields are zero-extended.
    return packed(value & 0xFFFFFFFF)


def text(s):
    b = s.encode()
    return packed(len(b)) + b


def item(token, body):
    assert len(body) < 256
    return bytes([token, len(body)]) + body


TOP = u32(0xFFFFFFFF)

STREAM, PAYLOAD, METADATA, LISTS = 0, 1, 2, 3

seeds = {
    # CAM stream records of the analysis database.
    "ok-view": bytes([STREAM, 0]) + u32(20220613) + packed(-1) + text("perfetto"),
    "ok-track": bytes([STREAM, 1]) + TOP + u32(3) + text("queue"),
    "ok-complete-job": bytes([STREAM, 2]) + u32(5) + u32(7) + packed(100) + u32(0x00FF00) + TOP + packed(2)
    + u32(1) + u32(2) + text("draw") + text("detail"),
    "ok-job-start": bytes([STREAM, 3]) + u32(5) + u32(7) + u32(0) + text("j") + text(""),
    "ok-job-end": bytes([STREAM, 4, 0x07]),
    "ok-job-dependencies": bytes([STREAM, 5]) + u32(7) + TOP + packed(1) + u32(6),
    "assert-tag-6": bytes([STREAM, 6, 0]),
    "assert-job-start-cut-in-colour": bytes([STREAM, 3, 0x05, 0x07, 0x80]),
    "assert-huge-dependency-count": bytes([STREAM, 5, 1, 2]) + packed(1 << 31) + bytes([1, 2, 3]),
    # Work-item payloads with their labels.
    "ok-render-pass": bytes([PAYLOAD, 0]) + u32(1) + u32(2) + u32(3) + u32(4) + packed(2) + u32(5)
    + bytes([0, 1, 2]) + u32(6) + bytes([1, 1, 1]) + packed(2) + text("a") + text("bc"),
    "ok-dispatch": bytes([PAYLOAD, 1]) + packed(64) + packed(1) + packed(1) + packed(0),
    "ok-transfer": bytes([PAYLOAD, 4]) + packed(4096) + u32(2) + packed(0),
    "ok-data-graph": bytes([PAYLOAD, 7, 1]) + packed(3)
    + bytes([0]) + packed(1) + packed(2) + packed(3) + packed(65535) + bytes([9])
    + bytes([1]) + packed(1) + packed(1) + packed(2) + packed(3) + packed(2) + u32(7) + u32(8)
    + packed(1) + packed(2) + packed(3) + packed(4) + bytes([5])
    + bytes([2]) + packed(1) + packed(1) + packed(2) + packed(3) + packed(1) + bytes([0x7F]) + u32(9)
    + packed(1) + packed(2) + packed(3) + packed(4) + bytes([5])
    + packed(42) + bytes([1]) + packed(0),
    "ok-data-graph-absent": bytes([PAYLOAD, 7, 0]) + packed(42) + bytes([5]) + packed(0),
    "assert-kind-8": bytes([PAYLOAD, 8]),
    "assert-huge-attachment-count": bytes([PAYLOAD, 0, 0, 0, 0, 0]) + packed(1 << 31) + bytes([0]),
    # Metadata items of a CAM report stream.
    "ok-metadata": bytes([METADATA])
    + item(0, u32(20250602) + packed(9) + text("gpulayers") + packed(-1))
    + item(1, u32(0) + text("abc"))
    + item(2, u32(1) + TOP + text("device"))
    + item(2, u32(2) + u32(1) + text("queue"))
    + item(2, u32(4) + u32(7) + text("orphan"))
    + item(3, packed(1) + packed(42) + packed(-1) + packed(8) + bytes([3]) + packed(4096) + u32(1) + packed(1) + text("l"))
    + item(4, packed(5) + bytes([1]) + packed(77) + bytes([0, 2]) + packed(78) + bytes([1]) + u32(0xFFFFFFFF)),
    "assert-name-before-view": bytes([METADATA]) + item(1, u32(0) + text("abc"))
    + item(0, u32(1) + packed(1) + text("v") + packed(-1)),
    "assert-duplicate-work-item": bytes([METADATA]) + item(0, u32(1) + packed(1) + text("v") + packed(-1))
    + item(3, packed(1) + packed(0) + packed(0) + packed(0) + bytes([1]) + packed(1) + packed(1) + packed(1) + packed(0)) * 2,
    "assert-token-5": bytes([METADATA]) + item(0, u32(1) + packed(1) + text("v") + packed(-1)) + item(5, b""),
    # Attachment and byte lists.
    "ok-lists": bytes([LISTS]) + packed(1) + u32(64) + bytes([1, 0, 1]) + packed(3) + bytes([7, 8, 9]),
    "assert-negative-byte-count": bytes([LISTS]) + packed(0) + packed(-1),
}


def main():
    folder = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(os.path.abspath(__file__)),
                                                                "cam_records")
    os.makedirs(folder, exist_ok=True)
    for name, data in seeds.items():
        with open(os.path.join(folder, name + ".bin"), "wb") as f:
            f.write(data)


if __name__ == "__main__":
    main()

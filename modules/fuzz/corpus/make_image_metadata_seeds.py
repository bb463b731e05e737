#!/usr/bin/env python3
"""Writes the seed inputs of the image metadata fuzzer into image_metadata/.

An input is the length of opcodes.bin (two bytes, little-endian), opcodes.bin,
then functions.bin. Each file name starts with the outcome the reader must
give for it: "ok", "codec" (codec error) or "assert" (assertion failure); the
replay test checks that outcome and also feeds every prefix of every seed.
"""
import pathlib


def packed(value):
    """Signed LEB128; unsigned values above 2^63 - 1 use their signed pattern."""
    if value >= 1 << 63:
        value -= 1 << 64
    out = bytearray()
    while True:
        byte = value & 0x7F
        value >>= 7
        if (value == 0 and not byte & 0x40) or (value == -1 and byte & 0x40):
            out.append(byte)
            return bytes(out)
        out.append(byte | 0x80)


def string(text):
    return packed(len(text)) + text


HEADER = (packed(2) + packed(0x1234) + packed(0) + string(b"aarch64") + string(b"") + packed(0)
          + packed(0x2000) + packed(0) + b"\x00\x01")


def symbol(address, size, offset, name=b"main", mapping=(1, 3), aliases=()):
    out = packed(address) + packed(address) + packed(size) + packed(16) + string(name) + string(name)
    out += packed(len(aliases))
    for alias in aliases:
        out += string(alias) + string(alias)
    if mapping is None:
        out += b"\x00"
    else:
        out += b"\x01" + packed(mapping[0]) + packed(mapping[1])
    return out + packed(offset)


def a64_opcode(line, cfa=b"\x00"):
    return b"\x00\x04" + packed(1) + packed(line) + b"\x00\x00\x00" + cfa + b"\x00\x00"


CODE = bytes([0xFD, 0x7B, 0xBF, 0xA9, 0xC0, 0x03, 0x5F, 0xD6])
OPCODES = b"\x01\x00\x00\x00" + CODE + bytes([0xEF, 0xBE, 0xAD, 0xDE])
EXAMPLE = b"\x05" + HEADER + symbol(0x1000, 8, 4) + b"\x08\x03" + a64_opcode(3) + a64_opcode(4)
WITH_DATA = (b"\x05" + HEADER + symbol(0x1000, 12, 4) + b"\x08\x03" + a64_opcode(3) + a64_opcode(4)
             + b"\x04\x01\x01\x04")


def seed(opcodes, functions):
    return len(opcodes).to_bytes(2, "little") + opcodes + functions


SEEDS = {
    "ok-worked-example": seed(OPCODES[:12], EXAMPLE),
    "ok-with-data-region": seed(OPCODES, WITH_DATA),
    "ok-header-only": seed(OPCODES[:4], b"\x05" + HEADER),
    "ok-unsorted-symbols": seed(OPCODES, b"\x05" + HEADER + symbol(0x2000, 4, 4, b"b", None, (b"x",))
                                + b"\x04\x00\x01\x04" + symbol(0x1000, 0, 4, b"a")),
    "ok-frame-locations": seed(OPCODES, b"\x05" + HEADER + symbol(0x1000, 4, 4) + b"\x04\x03"
                               + b"\x00\x04" + packed(1) + packed(3) + packed(0) + packed(0) + packed(0)
                               + b"\x02" + packed(-16) + b"\x03" + packed(-(1 << 63)) + b"\x04" + packed(0xFFFFFFFF)
                               + packed(24)),
    "ok-longer-version": seed(OPCODES[:4], b"\x85\x00" + HEADER),
    "codec-version-4": seed(OPCODES[:12], b"\x04" + EXAMPLE[1:]),
    "codec-version-6": seed(OPCODES[:12], b"\x06" + EXAMPLE[1:]),
    "codec-opcodes-short": seed(OPCODES[:3], EXAMPLE),
    "codec-opcodes-bad-header": seed(b"\x02\x00\x00\x00" + CODE, EXAMPLE),
    "assert-truncated-symbol": seed(OPCODES[:12], EXAMPLE[:30]),
    "assert-truncated-opcode": seed(OPCODES[:12], EXAMPLE[:-3]),
    "assert-before-family-byte": seed(OPCODES[:12], EXAMPLE[:43]),
    "assert-region-size-0": seed(OPCODES, b"\x05" + HEADER + symbol(0x1000, 8, 4) + b"\x00\x03"),
    "assert-opcode-size-0": seed(OPCODES, b"\x05" + HEADER + symbol(0x1000, 8, 4) + b"\x08\x00\x01\x00"),
    "assert-region-past-symbol": seed(OPCODES, b"\x05" + HEADER + symbol(0x1000, 12, 4) + b"\x10\x03"),
    "assert-opcode-past-region": seed(OPCODES, b"\x05" + HEADER + symbol(0x1000, 4, 4) + b"\x04\x00\x01\x08"),
    "assert-huge-alias-count": seed(OPCODES, b"\x05" + HEADER + packed(0) * 4 + string(b"f") + string(b"")
                                    + packed((1 << 64) - 1) + b"\x00"),
    "assert-huge-string-length": seed(OPCODES, b"\x05" + HEADER + packed(0) * 4 + packed(1 << 62) + b"abc"),
    "assert-huge-opcodes-offset": seed(OPCODES, b"\x05" + HEADER + symbol(0x1000, 4, (1 << 64) - 2)),
    "assert-huge-symbol-size": seed(OPCODES, b"\x05" + HEADER + symbol(0x1000, (1 << 64) - 1, 4)),
    "assert-huge-region-size": seed(OPCODES, b"\x05" + HEADER + symbol(0x1000, 8, 4) + packed((1 << 64) - 1)
                                    + b"\x03"),
    "assert-bad-tag": seed(OPCODES, b"\x05" + HEADER + symbol(0x1000, 4, 4) + b"\x04\x00\x07"),
    "assert-bad-family": seed(OPCODES, b"\x05" + HEADER + symbol(0x1000, 4, 4) + b"\x04\x09\x01\x04"),
    "assert-bad-frame-location": seed(OPCODES, b"\x05" + HEADER + symbol(0x1000, 4, 4) + b"\x04\x03"
                                      + a64_opcode(3, b"\x07")),
    "assert-build-id-too-long": seed(OPCODES, b"\x05" + HEADER[:-3] + packed(21) + bytes(21) + b"\x00\x00"),
    "assert-overlong-int": seed(OPCODES, b"\x05" + b"\x02" + b"\xFF" * 9 + b"\x80\x01"),
}

# Truncations of the worked example at every byte.
for n in range(len(EXAMPLE)):
    outcome = "ok" if n == 21 else "assert"
    SEEDS[f"{outcome}-example-cut-{n:02d}"] = seed(OPCODES[:12], EXAMPLE[:n])


def main():
    folder = pathlib.Path(__file__).resolve().parent / "image_metadata"
    folder.mkdir(exist_ok=True)
    for old in folder.glob("*.bin"):
        old.unlink()
    for name, data in SEEDS.items():
        (folder / f"{name}.bin").write_bytes(data)


if __name__ == "__main__":
    main()

#!/usr/bin/env python3
"""Writes the seed inputs of the DWARF extraction fuzzer into dwarf_extraction/.

An input is an ELF image. The seeds are a small program with inlined
functions, built with clang-22 (DWARF 4 and 5, with compressed debug
sections), copies with random bytes in their .debug_info and .debug_abbrev
(the same bytes on every run: the generator is seeded),
and inputs that are no image. Each file name starts with the outcome the
extraction must give for it: "ok" or "codec" (the image is refused); the
replay test checks that outcome and also feeds prefixes and byte flips.
"""
import pathlib
import random
import struct
import subprocess
import tempfile

SOURCE = r"""
volatile int sink;
static inline __attribute__((always_inline)) int clamp(int x, int low, int high) {
  return x < low ? low : x > high ? high : x;
}
static inline __attribute__((always_inline)) int scale(int x) {
  for (int i = 0; i < 3; ++i) sink = clamp(x * i, -100, 100);
  return clamp(x * 7, 0, 1000);
}
int accumulate(const int* values, int count) {
  int total = 0;
  for (int i = 0; i < count; ++i) total += scale(values[i]);
  return total;
}
int limited(int x) { return clamp(scale(x), 1, 9) + scale(x + 1); }
"""


def build(folder, name, flags, compiler=("clang-22", "--target=x86_64-linux-gnu", "-fuse-ld=lld")):
    source = folder / "seed.c"
    source.write_text(SOURCE)
    out = folder / name
    subprocess.run([*compiler, "-O2", "-fPIC", "-shared", "-nostdlib", *flags, "-o", str(out), str(source)],
                   check=True)
    return out.read_bytes()


def section(image, wanted):
    """The file offset and size of the section `wanted` of a 64-bit ELF."""
    shoff, = struct.unpack_from("<Q", image, 0x28)
    shentsize, shnum, shstrndx = struct.unpack_from("<HHH", image, 0x3a)
    names_offset, = struct.unpack_from("<Q", image, shoff + shstrndx * shentsize + 0x18)
    for index in range(shnum):
        header = shoff + index * shentsize
        name_index, = struct.unpack_from("<I", image, header)
        name = image[names_offset + name_index:image.index(b"\0", names_offset + name_index)].decode()
        offset, size = struct.unpack_from("<QQ", image, header + 0x18)
        if name == wanted:
            return offset, size
    raise KeyError(wanted)


def damaged(image, name, count, seed):
    offset, size = section(image, name)
    rng = random.Random(seed)
    out = bytearray(image)
    for _ in range(count):
        out[offset + rng.randrange(size)] = rng.randrange(256)
    return bytes(out)


def main():
    folder = pathlib.Path(__file__).resolve().parent / "dwarf_extraction"
    folder.mkdir(exist_ok=True)
    for old in folder.iterdir():
        old.unlink()
    with tempfile.TemporaryDirectory() as scratch:
        scratch = pathlib.Path(scratch)
        dwarf5 = build(scratch, "dwarf5.so", ["-g", "-gdwarf-5"])
        dwarf4 = build(scratch, "dwarf4.so", ["-g", "-gdwarf-4"])
        # gcc's units come with .debug_aranges, which find a unit by address
        # without reading its entries.
        gcc = build(scratch, "gcc.so", ["-g", "-gdwarf-5"], ("gcc",))
        compressed = build(scratch, "compressed.so", ["-g", "-gdwarf-5", "-Wl,--compress-debug-sections=zlib"])
    seeds = {
        "ok-dwarf5.elf": dwarf5,
        "ok-dwarf4.elf": dwarf4,
        "ok-compressed.elf": compressed,
        "ok-gcc.elf": gcc,
        "codec-empty.bin": b"",
        "codec-not-elf.bin": b"#!/bin/sh\necho not an image\n",
        "codec-header-only.elf": dwarf5[:64],
    }
    for seed in range(1, 5):
        # Entries its abbreviations do not describe: the unit is left out.
        seeds[f"ok-damaged-info-{seed}.elf"] = damaged(dwarf5, ".debug_info", 60, seed)
        # No unit entry can be read: the reader's error ends the image.
        seeds[f"codec-damaged-abbrev-{seed}.elf"] = damaged(dwarf4, ".debug_abbrev", 12, seed)
    # The unit entry names an abbreviation the unit's table lacks, while
    # .debug_aranges still finds the unit by its functions' addresses.
    info, _ = section(gcc, ".debug_info")
    unit_header = 12  # DWARF 5, 32-bit: length, version, unit type, address size, abbreviations
    seeds["ok-gcc-bad-unit-entry.elf"] = gcc[:info + unit_header] + b"\x7f" + gcc[info + unit_header + 1:]
    for name, data in seeds.items():
        (folder / name).write_bytes(data)


if __name__ == "__main__":
    main()

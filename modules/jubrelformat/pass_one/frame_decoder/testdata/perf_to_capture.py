#!/usr/bin/env python3
"""Converts a perf.data file written by `perf record` into a capture directory:
a summary frame, pea and keys proc records for every attribute, a kallsyms
record with this machine's /proc/kallsyms, and every kernel record of the data
section re-encoded word by word as packed integers into perf_data frames per
CPU. perf's own record types (64 and above) are dropped. The build ids of
perf's build-id table (the HEADER_BUILD_ID feature of the file header) go
into the MMAP2 records of the files they name, in the build-id form of the
record (misc bit 14), as the kernel writes it with `perf record
--buildid-mmap`; records that already carry a build id are kept.

usage: perf_to_capture.py perf.data capture_dir [--only-type N] [--system-wide]
       [--kallsyms-lines N] [--block-bytes N] [--tracepoint-formats]

--only-type N keeps only the kernel records of type N; --system-wide marks
the summary as a system-wide recording (perf record -a); --kallsyms-lines N
keeps only the first N lines of /proc/kallsyms; --block-bytes N sets the size
at which a CPU's perf_data frame is closed (default 32 KiB);
--tracepoint-formats adds the format of every tracepoint event of the
recording, from perf's tracing data (the HEADER_TRACING_DATA feature), named
"system/event" as the recorder names it.
"""
import os
import platform
import re
import struct
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import capture_writer as cw  # noqa: E402

SAMPLE_IP, SAMPLE_TID, SAMPLE_TIME, SAMPLE_ADDR = 1 << 0, 1 << 1, 1 << 2, 1 << 3
SAMPLE_ID, SAMPLE_CPU, SAMPLE_STREAM_ID, SAMPLE_IDENTIFIER = 1 << 6, 1 << 7, 1 << 9, 1 << 16
USE_CLOCKID = 1 << 25
BLOCK_BYTES = 32 * 1024
HEADER_TRACING_DATA = 1
HEADER_BUILD_ID = 2
PERF_TYPE_TRACEPOINT = 2
MISC_BUILD_ID_SIZE = 1 << 15
MISC_MMAP_BUILD_ID = 1 << 14
RECORD_MMAP2 = 10


def read_build_ids(data, data_offset, data_size):
    """The build ids of perf's build-id table by file name (bytes), or {}."""
    section = feature_section(data, data_offset, data_size, HEADER_BUILD_ID)
    if section is None:
        return {}
    offset, size = section
    build_ids = {}
    position, end = offset, offset + size
    while position + 8 <= end:
        _type, misc, length = struct.unpack_from("<IHH", data, position)
        if length < 8 + 4 + 24:
            raise SystemExit("broken build-id entry at %d" % position)
        bid = data[position + 12:position + 36]
        bid_size = bid[20] if misc & MISC_BUILD_ID_SIZE else 20
        name = data[position + 36:position + length].split(b"\0", 1)[0]
        if name and 0 < bid_size <= 20:
            build_ids[name] = bid[:bid_size]
        position += length
    return build_ids


def feature_section(data, data_offset, data_size, bit):
    """(offset, size) of the file header's feature `bit`, or None."""
    features = int.from_bytes(data[72:104], "little")
    if not features & (1 << bit):
        return None
    # One section descriptor (offset, size) per feature bit set, in bit
    # order, right after the data section.
    index = bin(features & ((1 << bit) - 1)).count("1")
    return struct.unpack_from("<QQ", data, data_offset + data_size + 16 * index)


def read_tracepoint_formats(data, data_offset, data_size):
    """The event format texts of perf's tracing data by tracepoint id, each
    named "system/event"; {} without tracing data."""
    section = feature_section(data, data_offset, data_size, HEADER_TRACING_DATA)
    if section is None:
        return {}
    position = section[0]
    if data[position:position + 10] != b"\x17\x08\x44tracing":
        raise SystemExit("unexpected tracing data at %d" % position)
    position = data.index(b"\0", position + 10) + 1 + 1 + 1 + 4  # version, endian, long size, page size

    def sized():
        nonlocal position
        size, = struct.unpack_from("<Q", data, position)
        position += 8 + size
        return data[position - size:position]

    for name in (b"header_page\0", b"header_event\0"):
        if data[position:position + len(name)] != name:
            raise SystemExit("unexpected tracing data at %d" % position)
        position += len(name)
        sized()
    count, = struct.unpack_from("<I", data, position)
    position += 4
    for _ in range(count):
        sized()
    formats = {}
    systems, = struct.unpack_from("<I", data, position)
    position += 4
    for _ in range(systems):
        end = data.index(b"\0", position)
        system = data[position:end].decode()
        position = end + 1
        count, = struct.unpack_from("<I", data, position)
        position += 4
        for _ in range(count):
            text = sized().decode()
            event_id = re.search(r"^ID: *([0-9]+)$", text, re.M)
            if event_id:
                text = re.sub(r"^name: *(\S+)$", lambda m: "name: %s/%s" % (system, m.group(1)), text, count=1,
                              flags=re.M)
                formats[int(event_id.group(1))] = text
    return formats


def with_build_id(rtype, misc, record, build_ids):
    """An MMAP2 record of a file in `build_ids` in its build-id form."""
    if rtype != RECORD_MMAP2 or misc & MISC_MMAP_BUILD_ID or len(record) <= 72:
        return misc, record
    build_id = build_ids.get(record[72:].split(b"\0", 1)[0])
    if build_id is None:
        return misc, record
    misc |= MISC_MMAP_BUILD_ID
    # maj, min, ino and ino_generation (24 bytes) become the build-id size,
    # two reserved fields and 20 bytes of build id.
    union = bytes([len(build_id), 0, 0, 0]) + build_id.ljust(20, b"\0")
    record = record[:4] + struct.pack("<H", misc) + record[6:40] + union + record[64:]
    return misc, record


def read_perf_data(path):
    with open(path, "rb") as f:
        data = f.read()
    magic, _size, attr_size = struct.unpack_from("<8sQQ", data, 0)
    if magic != b"PERFILE2":
        raise SystemExit("not a perf.data file: %s" % path)
    attrs_offset, attrs_size, data_offset, data_size = struct.unpack_from("<QQQQ", data, 24)
    build_ids = read_build_ids(data, data_offset, data_size)
    attributes = []
    for entry in range(attrs_offset, attrs_offset + attrs_size, attr_size):
        attr_type, size = struct.unpack_from("<II", data, entry)
        attr = data[entry:entry + size]
        ids_offset, ids_size = struct.unpack_from("<QQ", data, entry + attr_size - 16)
        ids = list(struct.unpack_from("<%dQ" % (ids_size // 8), data, ids_offset))
        sample_type, = struct.unpack_from("<Q", attr, 24)
        flags, = struct.unpack_from("<Q", attr, 40)
        config, = struct.unpack_from("<Q", attr, 8)
        attributes.append({"bytes": attr, "ids": ids, "sample_type": sample_type, "flags": flags,
                           "type": attr_type, "config": config})
    records = []
    position = data_offset
    end = data_offset + data_size
    while position + 8 <= end:
        rtype, misc, size = struct.unpack_from("<IHH", data, position)
        if size < 8:
            raise SystemExit("broken record at %d" % position)
        misc, record = with_build_id(rtype, misc, data[position:position + size], build_ids)
        records.append((rtype, misc, record))
        position += size
    return attributes, records


def read_perf_tracepoint_formats(path):
    """The tracepoint formats of perf's tracing data in `path` (see
    read_tracepoint_formats)."""
    with open(path, "rb") as f:
        data = f.read()
    _attrs_offset, _attrs_size, data_offset, data_size = struct.unpack_from("<QQQQ", data, 24)
    return read_tracepoint_formats(data, data_offset, data_size)


def record_cpu_and_time(rtype, record, attributes, by_id):
    """The CPU and time perf stored in a record, or (0, 0) when it has none."""
    words = list(struct.unpack_from("<%dQ" % (len(record) // 8), record, 0))[1:]
    sample_type = attributes[0]["sample_type"]
    attribute = attributes[0]
    if rtype == 9:
        fields = {}
        i = 0
        if sample_type & SAMPLE_IDENTIFIER:
            attribute = by_id.get(words[0], attribute)
            i = 1
        for bit in (SAMPLE_IP, SAMPLE_TID, SAMPLE_TIME, SAMPLE_ADDR, SAMPLE_ID, SAMPLE_STREAM_ID, SAMPLE_CPU):
            if attribute["sample_type"] & bit:
                fields[bit] = words[i]
                i += 1
        return fields.get(SAMPLE_CPU, 0) & 0xFFFFFFFF, fields.get(SAMPLE_TIME, 0)
    if not attribute["flags"] & (1 << 18):  # sample_id_all
        return 0, 0
    fields = {}
    i = len(words)
    for bit in (SAMPLE_IDENTIFIER, SAMPLE_CPU, SAMPLE_STREAM_ID, SAMPLE_ID, SAMPLE_TIME, SAMPLE_TID):
        if attribute["sample_type"] & bit:
            i -= 1
            fields[bit] = words[i] if i >= 0 else 0
    return fields.get(SAMPLE_CPU, 0) & 0xFFFFFFFF, fields.get(SAMPLE_TIME, 0)


def convert(perf_path, directory, only_type=None, system_wide=False, kallsyms_lines=None,
            block_bytes=BLOCK_BYTES, tracepoint_formats=False):
    attributes, records = read_perf_data(perf_path)
    formats = read_perf_tracepoint_formats(perf_path) if tracepoint_formats else {}
    by_id = {i: a for a in attributes for i in a["ids"]}
    kernel = [r for r in records if r[0] < 64 and (only_type is None or r[0] == only_type)]

    uses_monotonic = any(a["flags"] & USE_CLOCKID for a in attributes)
    times = [record_cpu_and_time(t, r, attributes, by_id)[1] for t, _, r in kernel]
    monotonic_start = min([t for t in times if t] or [0]) if uses_monotonic else 0

    frames = [cw.frame_summary(time.time_ns(), 0, monotonic_start, {
        "uname": " ".join(platform.uname()[:4]),
        "perf.is_system_wide": "1" if system_wide else "0",
    }, clock_monotonic_start=monotonic_start)]
    procs = []
    for key, attribute in enumerate(attributes):
        procs.append(cw.proc_pea(attribute["bytes"], key))
        procs.append(cw.proc_keys([(i, key) for i in attribute["ids"]]))
        if attribute["type"] == PERF_TYPE_TRACEPOINT and attribute["config"] in formats:
            procs.append(cw.proc_tracepoint_format(formats[attribute["config"]]))
    with open("/proc/kallsyms") as f:
        text = f.read()
    if kallsyms_lines is not None:
        text = "".join(text.splitlines(True)[:kallsyms_lines])
    procs.append(cw.proc_kallsyms(text))
    frames.append(cw.frame_proc(procs))

    pending = {}

    def flush(cpu):
        if pending.get(cpu):
            frames.append(cw.frame_perf_data([(cpu, b"".join(pending[cpu]))]))
            pending[cpu] = []

    for rtype, _misc, record in kernel:
        cpu, _ = record_cpu_and_time(rtype, record, attributes, by_id)
        words = struct.unpack_from("<%dQ" % (len(record) // 8), record, 0)
        pending.setdefault(cpu, []).append(cw.perf_words(words))
        if sum(len(b) for b in pending[cpu]) >= block_bytes:
            flush(cpu)
    for cpu in sorted(pending):
        flush(cpu)
    cw.write_capture(directory, frames, protocol=960, cores=os.cpu_count() or 1)


def main():
    args = sys.argv[1:]
    def number_option(name, default):
        if name not in args:
            return default
        i = args.index(name)
        value = int(args[i + 1])
        del args[i:i + 2]
        return value

    only_type = number_option("--only-type", None)
    kallsyms_lines = number_option("--kallsyms-lines", None)
    block_bytes = number_option("--block-bytes", BLOCK_BYTES)
    system_wide = "--system-wide" in args
    tracepoint_formats = "--tracepoint-formats" in args
    args = [a for a in args if a not in ("--system-wide", "--tracepoint-formats")]
    if len(args) != 2:
        raise SystemExit(__doc__)
    convert(args[0], args[1], only_type, system_wide, kallsyms_lines, block_bytes, tracepoint_formats)


if __name__ == "__main__":
    main()

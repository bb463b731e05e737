#!/usr/bin/env python3
"""Writes a large capture directory from a perf.data file of `perf record -a
-g -k CLOCK_MONOTONIC`: the layout of perf_to_capture.py (summary, the
attributes and their ids, /proc/kallsyms, the kernel records re-encoded as
packed words in perf_data frames per CPU), with the kernel records repeated
until the data files hold at least the asked size, every repetition shifted
in time by the recording's length plus one millisecond (the records without
a time, perf's view of the processes at the start, only once).

usage: perf_capture_make.py perf.data capture_dir min_megabytes [--kallsyms-lines N]

--kallsyms-lines N keeps only the first N lines of /proc/kallsyms (a small
symbol table keeps the analyser's fixed cost down where the capture is
converted many times).

Prints "records <n> bytes <n>": the kernel records written and the size of
the data files.
"""
import os
import platform
import struct
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "../modules/jubrelformat/pass_one/frame_decoder/testdata"))
import capture_writer as cw  # noqa: E402
import perf_to_capture as p2c  # noqa: E402

BLOCK_BYTES = 32 * 1024
FILE_BYTES = 512 * 1024 * 1024
RECORD_SAMPLE, RECORD_EXIT, RECORD_THROTTLE, RECORD_UNTHROTTLE, RECORD_FORK = 9, 4, 5, 6, 7


def time_word_indexes(rtype, words, attributes, by_id):
    """Indexes (into the record's words, header first) of the times it holds."""
    attribute = attributes[0]
    sample_type = attribute["sample_type"]
    indexes = []
    if rtype == RECORD_SAMPLE:
        i = 1
        if sample_type & p2c.SAMPLE_IDENTIFIER:
            attribute = by_id.get(words[1], attribute)
            i = 2
        own = attribute["sample_type"]
        if own & p2c.SAMPLE_TIME:
            indexes.append(i + bool(own & p2c.SAMPLE_IP) + bool(own & p2c.SAMPLE_TID))
        return indexes
    if rtype in (RECORD_EXIT, RECORD_FORK):
        indexes.append(3)
    elif rtype in (RECORD_THROTTLE, RECORD_UNTHROTTLE):
        indexes.append(1)
    if attribute["flags"] & (1 << 18) and sample_type & p2c.SAMPLE_TIME:
        i = len(words)
        for bit in (p2c.SAMPLE_IDENTIFIER, p2c.SAMPLE_CPU, p2c.SAMPLE_STREAM_ID, p2c.SAMPLE_ID, p2c.SAMPLE_TIME):
            if sample_type & bit:
                i -= 1
        if 1 <= i < len(words):
            indexes.append(i)
    return indexes


def main():
    args = sys.argv[1:]
    kallsyms_lines = None
    if "--kallsyms-lines" in args:
        i = args.index("--kallsyms-lines")
        kallsyms_lines = int(args[i + 1])
        del args[i:i + 2]
    if len(args) != 3:
        raise SystemExit(__doc__)
    perf_path, directory, min_megabytes = args[0], args[1], int(args[2])
    attributes, records = p2c.read_perf_data(perf_path)
    by_id = {i: a for a in attributes for i in a["ids"]}
    kernel = [r for r in records if r[0] < 64]

    prepared = []
    times = []
    for rtype, _misc, record in kernel:
        cpu, t = p2c.record_cpu_and_time(rtype, record, attributes, by_id)
        words = struct.unpack_from("<%dQ" % (len(record) // 8), record, 0)
        encoded = [cw.packed(w) for w in words]
        shifted = [(i, words[i]) for i in time_word_indexes(rtype, words, attributes, by_id) if words[i]]
        prepared.append((cpu, encoded, shifted, bool(t)))
        if t:
            times.append(t)
    start, end = min(times), max(times)
    shift = end - start + 1_000_000

    frames = [cw.frame_summary(time.time_ns(), 0, start, {
        "uname": " ".join(platform.uname()[:4]),
        "perf.is_system_wide": "1",
    }, clock_monotonic_start=start)]
    procs = []
    for key, attribute in enumerate(attributes):
        procs.append(cw.proc_pea(attribute["bytes"], key))
        procs.append(cw.proc_keys([(i, key) for i in attribute["ids"]]))
    with open("/proc/kallsyms") as f:
        text = f.read()
    if kallsyms_lines is not None:
        text = "".join(text.splitlines(True)[:kallsyms_lines])
    procs.append(cw.proc_kallsyms(text))
    frames.append(cw.frame_proc(procs))
    cw.write_capture(directory, frames, protocol=960, cores=os.cpu_count() or 1)

    file_index, out = 0, open(os.path.join(directory, "%010d" % 0), "ab")
    total = out.tell()
    written = 0
    pending = {}

    def emit(frame):
        nonlocal out, file_index, total
        if out.tell() + len(frame) + 4 > FILE_BYTES:
            out.close()
            file_index += 1
            out = open(os.path.join(directory, "%010d" % file_index), "wb")
        out.write(cw.u32(len(frame)) + frame)
        total += len(frame) + 4

    repetition = 0
    while repetition == 0 or total < min_megabytes * 1024 * 1024:
        offset = repetition * shift
        for cpu, encoded, shifted, timed in prepared:
            if offset and not timed:
                # What perf wrote without a time (the processes and mappings
                # it found at the start) belongs to the start only.
                continue
            parts = encoded
            if offset and shifted:
                parts = list(encoded)
                for i, value in shifted:
                    parts[i] = cw.packed(value + offset)
            blocks = pending.setdefault(cpu, [[], 0])
            data = b"".join(parts)
            blocks[0].append(data)
            blocks[1] += len(data)
            written += 1
            if blocks[1] >= BLOCK_BYTES:
                emit(cw.frame_perf_data([(cpu, b"".join(blocks[0]))]))
                pending[cpu] = [[], 0]
        repetition += 1
    for cpu in sorted(pending):
        if pending[cpu][0]:
            emit(cw.frame_perf_data([(cpu, b"".join(pending[cpu][0]))]))
    out.close()
    print("records %d bytes %d" % (written, total))


if __name__ == "__main__":
    main()

#!/usr/bin/env python3
"""Writes a capture with SPE data of CPU 1: one SPE source (attribute key 20,
perf id 2000), its perf records (ITRACE_START, AUX, a context switch), its aux
stream in chunks spread over several spe_aux frames and two data files, and
the SPE clock's sync points. The SPE packets are encoded here byte by byte.

usage: write_spe_capture.py capture_dir

The stream holds, in capture time from the first record (ms):
  range 1 (AUX at 3, no loss): tid 100 at 1.5, 2.0 and a kernel address at 2.5
  range 2 (AUX at 6, truncated): tid 101 at 4.5 and 5.0
  range 3 (AUX at 9): tid 101 at 7.0, then a record whose CONTEXTIDR (999)
  is not the running thread at 8.0
"""
import os
import struct
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "../../../pass_one/frame_decoder/testdata"))
import capture_writer as cw  # noqa: E402

BASE = 10_000_000_000  # the summary's monotonic time (ns)
MS = 1_000_000
SPE_SYNC_COUNTER = 1000  # SPE counter value at BASE; the counter runs at 1 GHz
CPU = 1
SPE_KEY = 20
SPE_ID = 2000
PID = 100

TID, TIME, CPU_BIT, IDENTIFIER = 1 << 1, 1 << 2, 1 << 7, 1 << 16
SAMPLE_ID_ALL, USE_CLOCKID, CONTEXT_SWITCH = 1 << 18, 1 << 25, 1 << 26
RECORD_SWITCH, RECORD_AUX, RECORD_ITRACE_START, RECORD_COMM, RECORD_MMAP2 = 14, 11, 12, 3, 10


def spe_attribute():
    body = bytearray(120)
    struct.pack_into("<IIQQQQQ", body, 0, 8, 120, 0, 1, TID | TIME | CPU_BIT | IDENTIFIER, 0,
                     SAMPLE_ID_ALL | USE_CLOCKID | CONTEXT_SWITCH)
    struct.pack_into("<i", body, 92, 1)  # CLOCK_MONOTONIC
    return bytes(body)


def trailer(pid, tid, t):
    return [pid | (tid << 32), BASE + t, CPU, SPE_ID]


# ---- SPE packets ----

def packet(header, payload, size):
    return bytes([header]) + payload.to_bytes(size, "little") if size else bytes([header])


def spe_record(t, pc, context=None):
    data = packet(0xB0, pc, 8) + packet(0x98, 40, 2) + packet(0x62, 0x2, 4)
    if context is not None:
        data += packet(0x64, context, 4)
    return data + packet(0x71, SPE_SYNC_COUNTER + t, 8)


KERNEL_PC = (1 << 55) | 0xFFFF800000001000


def stream():
    range1 = (spe_record(int(1.5 * MS), 0x400010, PID) + spe_record(2 * MS, 0x400020, PID) +
              spe_record(int(2.5 * MS), KERNEL_PC, PID))
    range2 = packet(0x00, 0, 0) + spe_record(int(4.5 * MS), 0x400100, 101) + spe_record(5 * MS, 0x400104, 101)
    range3 = spe_record(7 * MS, 0x400108, 101) + spe_record(8 * MS, 0x40010C, 999)
    return range1, range2, range3


def frames_and_files():
    range1, range2, range3 = stream()
    data = range1 + range2 + range3
    ends = [len(range1), len(range1) + len(range2), len(data)]

    records = b"".join([
        cw.perf_record(RECORD_COMM, 0, [PID | (PID << 32)] + [int.from_bytes(b"spetest\0", "little")] +
                       trailer(PID, PID, MS // 2)),
        cw.perf_record(RECORD_MMAP2, 0, [PID | (PID << 32), 0x400000, 0x100000, 0, 0, 0, 0, 5] +
                       [int.from_bytes(b"/usr/bin", "little"), int.from_bytes(b"/spetest", "little"), 0] +
                       trailer(PID, PID, MS // 2)),
        cw.perf_record(RECORD_ITRACE_START, 0, [PID | (PID << 32)] + trailer(PID, PID, MS)),
        cw.perf_record(RECORD_AUX, 0, [0, ends[0], 0] + trailer(PID, PID, 3 * MS)),
        cw.perf_record(RECORD_SWITCH, 0, trailer(PID, 101, 4 * MS)),
        cw.perf_record(RECORD_AUX, 0, [ends[0], ends[1] - ends[0], 1] + trailer(PID, 101, 6 * MS)),
        cw.perf_record(RECORD_AUX, 0, [ends[1], ends[2] - ends[1], 0] + trailer(PID, 101, 9 * MS)),
    ])
    cut1, cut2 = 7, ends[1] + 3  # chunks that straddle packets and ranges
    first = [
        cw.frame_summary(1_700_000_000_000_000_000, 0, BASE, {"uname": "Linux spe 6.1.0 #1 aarch64"},
                         clock_monotonic_start=BASE) + cw.summary_core_name(CPU, 0x410FD0C0, "core1"),
        cw.frame_proc([cw.proc_pea(spe_attribute(), SPE_KEY), cw.proc_keys([(SPE_ID, SPE_KEY)])]),
        cw.frame_perf_sync_thread(CPU, 1, 1, 1_000_000_000, [(BASE, SPE_SYNC_COUNTER)]),
        cw.frame_spe_aux(CPU, 0, data[:cut1]),
        cw.frame_perf_data([(CPU, records)]),
        cw.frame_spe_aux(CPU, cut1, data[cut1:cut2]),
    ]
    second = [cw.frame_spe_aux(CPU, cut2, data[cut2:])]
    return first + second, len(first)


def main():
    if len(sys.argv) != 2:
        raise SystemExit(__doc__)
    frames, per_file = frames_and_files()
    cw.write_capture(sys.argv[1], frames, frames_per_file=per_file, cores=2, spe_sources=[(SPE_KEY, "spe-core")],
                     events_xml='<?xml version="1.0"?>\n<events>\n  <spe id="spe-core" name="Core SPE"/>\n</events>\n')


if __name__ == "__main__":
    main()

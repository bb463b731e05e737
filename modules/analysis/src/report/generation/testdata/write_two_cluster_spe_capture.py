#!/usr/bin/env python3
"""Writes a capture with SPE data on two CPU clusters: CPUs 0 and 1 are
"little" cores, CPUs 2 and 3 "big" ones. Process 100 ("spetest", mapped from
/usr/bin/spetest at 0x400000) runs thread 100 on CPU 1 and thread 101 on
CPU 2; each CPU has its own SPE source (one attribute key, perf ids 2001 and
2002), its aux stream, its AUX records and its SPE clock's sync point.

usage: write_two_cluster_spe_capture.py capture_dir

Samples, in capture time from the first record (ms):
  CPU 1, thread 100: 1.5 and 2.0 in the program, 2.5 at a kernel address
  CPU 2, thread 101: 1.6, 1.8 and 2.2 in the program
"""
import os
import struct
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "../../../../../jubrelformat/pass_one/frame_decoder/testdata"))
import capture_writer as cw  # noqa: E402

BASE = 10_000_000_000  # the summary's monotonic time (ns)
MS = 1_000_000
SPE_SYNC_COUNTER = 1000  # SPE counter value at BASE; the counters run at 1 GHz
SPE_KEY = 20
PID = 100
LITTLE, BIG = 0x410FD030, 0x410FD0C0
CLUSTERS = ["little", "little", "big", "big"]
CPUS = {1: (2001, 100), 2: (2002, 101)}  # cpu -> (perf id, thread)

TID, TIME, CPU_BIT, IDENTIFIER = 1 << 1, 1 << 2, 1 << 7, 1 << 16
SAMPLE_ID_ALL, USE_CLOCKID, CONTEXT_SWITCH = 1 << 18, 1 << 25, 1 << 26
RECORD_AUX, RECORD_ITRACE_START, RECORD_COMM, RECORD_MMAP2 = 11, 12, 3, 10


def spe_attribute():
    body = bytearray(120)
    struct.pack_into("<IIQQQQQ", body, 0, 8, 120, 0, 1, TID | TIME | CPU_BIT | IDENTIFIER, 0,
                     SAMPLE_ID_ALL | USE_CLOCKID | CONTEXT_SWITCH)
    struct.pack_into("<i", body, 92, 1)  # CLOCK_MONOTONIC
    return bytes(body)


def trailer(cpu, tid, t):
    return [PID | (tid << 32), BASE + t, cpu, CPUS[cpu][0]]


def packet(header, payload, size):
    return bytes([header]) + payload.to_bytes(size, "little") if size else bytes([header])


def spe_record(t, pc, context):
    """A sampled instruction: PC, total latency 40, events, CONTEXTIDR and
    timestamp."""
    return (packet(0xB0, pc, 8) + packet(0x98, 40, 2) + packet(0x62, 0x2, 4) + packet(0x64, context, 4) +
            packet(0x71, SPE_SYNC_COUNTER + t, 8))


KERNEL_PC = (1 << 55) | 0xFFFF800000001000
STREAMS = {
    1: [(int(1.5 * MS), 0x400010), (2 * MS, 0x400020), (int(2.5 * MS), KERNEL_PC)],
    2: [(int(1.6 * MS), 0x400100), (int(1.8 * MS), 0x400104), (int(2.2 * MS), 0x400110)],
}


def perf_records(cpu):
    tid = CPUS[cpu][1]
    data = b"".join(spe_record(t, pc, tid) for t, pc in STREAMS[cpu])
    records = []
    if cpu == 1:
        records += [
            cw.perf_record(RECORD_COMM, 0, [PID | (PID << 32)] + [int.from_bytes(b"spetest\0", "little")] +
                           trailer(cpu, PID, MS // 4)),
            cw.perf_record(RECORD_MMAP2, 0, [PID | (PID << 32), 0x400000, 0x100000, 0, 0, 0, 0, 5] +
                           [int.from_bytes(b"/usr/bin", "little"), int.from_bytes(b"/spetest", "little"), 0] +
                           trailer(cpu, PID, MS // 4)),
        ]
    else:
        records.append(cw.perf_record(RECORD_COMM, 0, [PID | (tid << 32)] + [int.from_bytes(b"worker\0\0", "little")] +
                                      trailer(cpu, tid, MS // 2)))
    records += [
        cw.perf_record(RECORD_ITRACE_START, 0, [PID | (tid << 32)] + trailer(cpu, tid, MS)),
        cw.perf_record(RECORD_AUX, 0, [0, len(data), 0] + trailer(cpu, tid, 3 * MS)),
    ]
    return data, b"".join(records)


def frames():
    summary = cw.frame_summary(1_700_000_000_000_000_000, 0, BASE, {"uname": "Linux spe 6.1.0 #1 aarch64"},
                               clock_monotonic_start=BASE)
    for cpu, name in enumerate(CLUSTERS):
        summary += cw.summary_core_name(cpu, LITTLE if name == "little" else BIG, name)
    result = [summary,
              cw.frame_proc([cw.proc_pea(spe_attribute(), SPE_KEY),
                             cw.proc_keys([(perf_id, SPE_KEY) for perf_id, _ in CPUS.values()])])]
    for cpu in CPUS:
        result.append(cw.frame_perf_sync_thread(cpu, 1, 1, 1_000_000_000, [(BASE, SPE_SYNC_COUNTER)]))
    for cpu in CPUS:
        data, records = perf_records(cpu)
        result.append(cw.frame_spe_aux(cpu, 0, data))
        result.append(cw.frame_perf_data([(cpu, records)]))
    return result


def main():
    if len(sys.argv) != 2:
        raise SystemExit(__doc__)
    cw.write_capture(sys.argv[1], frames(), cores=len(CLUSTERS), clusters=CLUSTERS,
                     spe_sources=[(SPE_KEY, "spe-core")],
                     events_xml='<?xml version="1.0"?>\n<events>\n  <spe id="spe-core" name="Core SPE"/>\n</events>\n')


if __name__ == "__main__":
    main()

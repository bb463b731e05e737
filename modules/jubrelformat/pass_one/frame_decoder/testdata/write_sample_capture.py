#!/usr/bin/env python3
"""Writes a small capture with every frame kind pass one reads, spread over two
data files: usage: write_sample_capture.py capture_dir"""
import os
import struct
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import capture_writer as cw  # noqa: E402

TIMED = (1 << 0) | (1 << 1) | (1 << 2) | (1 << 6) | (1 << 7) | (1 << 8)


def attr(sample_type, size=120, flags=1 << 18):
    body = bytearray(size)
    struct.pack_into("<IIQQQQQ", body, 0, 1, size, 0, 4000, sample_type, 0, flags)
    return bytes(body)


def frames():
    tid = 5 | (5 << 32)
    return [
        cw.frame_summary(1_700_000_000_000_000_000, 10, 1000, {"uname": "Linux h 6.1.0 #1"},
                         clock_monotonic_start=900) + cw.summary_core_name(0, 0x410FD0C0, "core0"),
        cw.frame_proc([cw.proc_pea(attr(TIMED), 0), cw.proc_keys([(100, 0)]),
                       cw.proc_kallsyms("ffffffff81000000 T _text\nffffffffc0000000 t f\t[mod]\n"),
                       cw.proc_comm(5, 5, "/bin/app", "app", ppid=1), cw.proc_memmap(5, 5, "00400000-00401000 r-xp"),
                       cw.proc_online(2000, 0), cw.proc_offline(2100, 1), cw.proc_counter(2500, [(0, 1, 7)]),
                       cw.proc_metric_event_key(1, 0x11, 0, 0), cw.proc_metric_event_key(2, 0x11, 0, 3),
                       cw.proc_kernel_build_id(b"\x01" * 20, "mod"), cw.proc_kernel_build_id(b"\x02" * 20),
                       cw.proc_header_event("# compressed entry header\n\ttype_len    :    5 bits\n"
                                            "\ttime_delta  :   27 bits\n\tarray       :   32 bits\n"),
                       cw.proc_header_page("\tfield: u64 timestamp;\toffset:0;\tsize:8;\tsigned:0;\n"),
                       cw.proc_tracepoint_format("name: sched/sched_switch\nID: 5\nformat:\n"
                                                 "\tfield:unsigned short common_type;\toffset:0;\tsize:2;"
                                                 "\tsigned:0;\n")]),
        cw.frame_block_counter(0, [(0, 3000), (7, 1), (7, 2)]),
        cw.frame_perf_data([(0, cw.perf_record(3, 0, [tid, 0x707061, tid, 2900, 100, 0]) +
                             cw.perf_record(9, 1, [0x400000, tid, 3000, 100, 0, 1]))]),
        cw.frame_spe_aux(0, 0, b"\x01\x02"),
        cw.frame_perf_sync_thread(0, 1, 2, 1000, [(5000, 1)]),
        cw.frame_metadata([(1, "first")]),
        cw.frame_external(3, b"unrecognised\n"),
    ]


if __name__ == "__main__":
    cw.write_capture(sys.argv[1], frames(), frames_per_file=4, cores=2,
                     counters=[{"key": 0, "type": "cpu-clock"}])

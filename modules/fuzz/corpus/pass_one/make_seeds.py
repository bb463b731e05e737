#!/usr/bin/env python3
"""Writes the seeds of the pass-one fuzzer into this folder: data files made
with the test capture writer, and the first frames of captures converted from
two real `perf record` runs (skipped with a note where perf cannot record).
A seed's name starts with the outcome pass one gives it (ok, codec, assert)."""
import os
import struct
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
TESTDATA = os.path.join(HERE, "..", "..", "..", "jubrelformat", "pass_one", "frame_decoder", "testdata")
sys.path.insert(0, TESTDATA)
import capture_writer as cw  # noqa: E402


def data_file(frames):
    return b"".join(cw.u32(len(f)) + f for f in frames)


def write(name, frames):
    with open(os.path.join(HERE, name + ".bin"), "wb") as f:
        f.write(data_file(frames))


def attr(sample_type, size=120, flags=1 << 18):
    body = bytearray(size)
    struct.pack_into("<IIQQQQQ", body, 0, 1, size, 0, 4000, sample_type, 0, flags)
    return bytes(body)


TIMED = (1 << 0) | (1 << 1) | (1 << 2) | (1 << 6) | (1 << 7) | (1 << 8)
SUMMARY = cw.frame_summary(1_700_000_000_000_000_000, 10, 1000, {"uname": "Linux h 6.1.0 #1", "nosync": ""},
                           clock_monotonic_start=900) + cw.summary_core_name(0, 0x410FD0C0, "Cortex-A76")
PROC = cw.frame_proc([cw.proc_pea(attr(TIMED), 0), cw.proc_keys([(100, 0)]),
                      cw.proc_kallsyms("ffffffff81000000 T _text\nffffffffc0000000 t f\t[mod]\n"),
                      cw.proc_comm(5, 5, "/bin/app", "app", ppid=1), cw.proc_online(2000, 0),
                      cw.proc_counter(2500, [(0, 1, 7)]), cw.proc_metric_event_key(1, 0x11, 0, 0),
                      cw.proc_kernel_build_id(b"\x01" * 20, "mod"),
                      cw.proc_tracepoint_format("name: sched/sched_switch\nID: 5\nformat:\n"
                                                "\tfield:unsigned short common_type;\toffset:0;\tsize:2;\tsigned:0;\n")])
SAMPLE = cw.perf_record(9, 1, [0x400000, 5 | (5 << 32), 3000, 100, 0, 1])
COMM = cw.perf_record(3, 0, [5 | (5 << 32), 0x707061, 5 | (5 << 32), 2900, 100, 0])
LOST = cw.perf_record(2, 0, [100, 3])


def written_seeds():
    write("ok-summary-proc-perf", [SUMMARY, PROC, cw.frame_perf_data([(0, COMM + SAMPLE + LOST)])])
    write("ok-block-counter", [cw.frame_block_counter(1, [(0, 100), (5, 1), (2, 3), (6, 2), (-1, 50), (1, 7)])])
    write("ok-aux-sync-metadata", [cw.frame_spe_aux(0, 0, b"\x01\x02\x03"), cw.frame_spe_aux(0, 3, b"\x04"),
                                   cw.frame_perf_sync_thread(0, 1, 2, 1000, [(5000, 1), (6000, 2)]),
                                   cw.frame_metadata([(1, "a"), (2, "b")]),
                                   cw.frame_external(3, b"unknown protocol\nrest")])
    write("codec-bad-kind", [bytes([7])])
    write("codec-bad-canary", [cw.frame_summary(1, 2, 3, {}, 4, canary=b"1\n2\n3\r4\n\r5")])
    # A call chain announcing 2^40 addresses in a ten-word record.
    chain_attr = cw.frame_proc([cw.proc_pea(attr(TIMED | (1 << 5)), 0), cw.proc_keys([(100, 0)])])
    write("codec-callchain-count", [chain_attr, cw.frame_perf_data([(0, cw.perf_record(
        9, 1, [0x400000, 5, 3000, 100, 0, 1, 1 << 40, 1, 2]))])])
    write("assert-second-summary", [SUMMARY, SUMMARY])
    write("assert-block-bounds", [PROC, cw.frame_perf_data([(0, SAMPLE[:-1])]) + SAMPLE[-1:]])


def real_seeds():
    with tempfile.TemporaryDirectory() as tmp:
        for name, args in (("ok-perf-thread", ["-e", "cpu-clock", "-F", "2000", "-g", "-k", "CLOCK_MONOTONIC"]),
                           ("ok-perf-system", ["-e", "cpu-clock", "-a", "-g"])):
            data = os.path.join(tmp, name + ".data")
            workload = ["sleep", "0.2"]
            if subprocess.run(["perf", "record", *args, "-o", data, "--", *workload],
                              capture_output=True).returncode != 0:
                print("perf cannot record here; skipped", name)
                continue
            capture = os.path.join(tmp, name)
            subprocess.run([sys.executable, os.path.join(TESTDATA, "perf_to_capture.py"), data, capture,
                            "--kallsyms-lines", "20", "--block-bytes", "2048"], check=True)
            with open(os.path.join(capture, "0000000000"), "rb") as f:
                contents = f.read()
            frames, position = [], 0
            while position + 4 <= len(contents) and len(frames) < 5:
                length, = struct.unpack_from("<I", contents, position)
                frames.append(contents[position + 4:position + 4 + length])
                position += 4 + length
            write(name, frames)


if __name__ == "__main__":
    written_seeds()
    real_seeds()

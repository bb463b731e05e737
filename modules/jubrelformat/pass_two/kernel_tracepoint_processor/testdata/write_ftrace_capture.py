#!/usr/bin/env python3
"""Writes a capture with kernel trace streams over this tree's recording of
the kernel's ftrace descriptions (header_page, header_event and the formats
of cpu_idle and print):

usage: write_ftrace_capture.py capture_dir pages|text

pages: one "FTRACE 2" stream per CPU (fds 7 and 8) of ring-buffer pages
       holding cpu_idle records and trace marker prints;
text:  one "FTRACE 1" stream with the same events as text lines.

Both carry on CPU 0: idle state 1 at 2.000001 s, the marker "C|42|queued|5"
at 2.000002 s, idle exit at 2.000003 s; on CPU 1: idle state 0 at 2.000004 s
and its exit at 2.000005 s. The captured counters include "atrace_enable"."""
import os
import struct
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.join(HERE, "..", "..", "..", "..", "..")
sys.path.insert(0, os.path.join(ROOT, "modules", "jubrelformat", "pass_one", "frame_decoder", "testdata"))
import capture_writer as cw  # noqa: E402

RECORDING = os.path.join(ROOT, "modules", "data-source", "ftrace", "testdata", "kernel-recording")
PAGE_SIZE = 4096
BASE = 2_000_000_000


def formats(names):
    text = subprocess.run(["zstd", "-dc", os.path.join(RECORDING, "formats.txt.zst")], check=True,
                          capture_output=True).stdout.decode()
    result = {}
    for chunk in text.split("@@@@ ")[1:]:
        path, _, body = chunk.partition("\n")
        name = path.strip().split("/")[-2]
        if name in names:
            result[name] = body
    return result


def format_id(body):
    for line in body.splitlines():
        if line.startswith("ID:"):
            return int(line.split(":")[1])
    raise ValueError("no ID")


def record(common_type, pid, fields):
    return struct.pack("<HBBi", common_type, 0, 0, pid) + fields


def page(timestamp, records):
    """records: (time, payload); every payload a multiple of 4 bytes."""
    data = b""
    time = timestamp
    for when, payload in records:
        assert len(payload) % 4 == 0 and len(payload) <= 112
        delta = when - time
        time = when
        data += struct.pack("<I", (len(payload) // 4) | (delta << 5)) + payload
    header = struct.pack("<QQ", timestamp, len(data))
    return (header + data).ljust(PAGE_SIZE, b"\0")


def main():
    directory, mode = sys.argv[1], sys.argv[2]
    found = formats({"cpu_idle", "print"})
    idle_id, print_id = format_id(found["cpu_idle"]), format_id(found["print"])
    with open(os.path.join(RECORDING, "header_page")) as f:
        header_page = f.read()
    with open(os.path.join(RECORDING, "header_event")) as f:
        header_event = f.read()

    def idle(state, cpu):
        return record(idle_id, 0, struct.pack("<II", state, cpu))

    def marker(pid, text):
        payload = record(print_id, pid, struct.pack("<Q", 0)) + text.encode() + b"\n\0"
        return payload.ljust((len(payload) + 3) // 4 * 4, b"\0")

    cpu0 = [(BASE + 1000, idle(1, 0)), (BASE + 2000, marker(42, "C|42|queued|5")),
            (BASE + 3000, idle(4294967295, 0))]
    cpu1 = [(BASE + 4000, idle(0, 1)), (BASE + 5000, idle(4294967295, 1))]

    frames = [
        cw.frame_summary(1_700_000_000_000_000_000, 10, 1000, {"uname": "Linux h 6.1.0 #1"},
                         clock_monotonic_start=900) + cw.summary_core_name(0, 0x410FD0C0, "core0") +
        cw.summary_core_name(1, 0x410FD0C0, "core1"),
        cw.frame_proc([cw.proc_header_page(header_page), cw.proc_header_event(header_event),
                       cw.proc_tracepoint_format(found["cpu_idle"]), cw.proc_tracepoint_format(found["print"])]),
    ]
    if mode == "pages":
        stream0 = page(BASE, cpu0)
        stream1 = page(BASE + 3500, cpu1)
        # The first CPU's page arrives in two frames, split inside the page.
        frames += [cw.frame_external(7, b"FTRACE 2\n" + stream0[:1000]), cw.frame_external(7, stream0[1000:]),
                   cw.frame_external(8, b"FTRACE 2\n" + stream1)]
    else:
        lines = ["          <idle>-0       [000] d..2. 2.000001: cpu_idle: state=1 cpu_id=0",
                 "           bash-42      [000] ..... 2.000002: print: C|42|queued|5",
                 "          <idle>-0       [000] d..2. 2.000003: cpu_idle: state=4294967295 cpu_id=0",
                 "CPU:1 [LOST 3 EVENTS]",
                 "          <idle>-0       [001] d..2. 2.000004: cpu_idle: state=0 cpu_id=1",
                 "          <idle>-0       [001] d..2. 2.000005: cpu_idle: state=4294967295 cpu_id=1"]
        text = ("\n".join(lines) + "\n").encode()
        frames += [cw.frame_external(7, b"FTRACE 1\n" + text[:50]), cw.frame_external(7, text[50:])]
    cw.write_capture(directory, frames, cores=2,
                     counters=[{"key": 1, "type": "atrace_enable", "event": 0}])


if __name__ == "__main__":
    main()

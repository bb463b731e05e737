#!/usr/bin/env python3
"""Writes a capture with one "VANTOR_GRAPHICS 1" stream, encoded here from the
vipra packet layouts (little-endian): a stream header, a counter lookup table,
hardware counter samples, a huge packet and a timeline stream of OpenCL
commands, cut into external frames at arbitrary bytes.
usage: write_vntr_capture.py capture_dir kind [seed_file]
kinds: opencl (all of the above), version7 (first byte 7), rejected (a stream
header with compatibility 5 before the same packets), two_channels (the opencl
stream twice, on two file descriptors). With seed_file the stream bytes alone
are written there too."""
import os
import struct
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "pass_one",
                                "frame_decoder", "testdata"))
import capture_writer as cw  # noqa: E402

FOO_KEY = 11
BAR_KEY = 12
COUNTERS = [{"key": FOO_KEY, "type": "ORVANE_Vantor-Foo"}, {"key": BAR_KEY, "type": "ORVANE_Vantor-Bar"}]


def packet(family, packet_id, data, stream=0):
    return struct.pack("<II", (family << 26) | (packet_id << 16) | stream, len(data)) + data


def stream_header(compatibility, process=77):
    texts = 56
    data = struct.pack("<III", 0x766E7472, 0, process)
    data += struct.pack("<8I", texts, texts, texts, 44, texts, 48, 52, 0)
    data += struct.pack("<IIII", compatibility, 0x400000, 0x400000, 0)
    return packet(0, 0, data)


def lookup_table(entries):
    data = b""
    for index, name in entries:
        data += struct.pack("<HI", index, len(name) + 1) + name.encode() + b"\0"
    return packet(0, 2, data)


def hw_counters(timestamp, samples):
    data = struct.pack("<Q", timestamp)
    for index, value in samples:
        data += struct.pack("<HI", index, value)
    return packet(3, 0, data)


def huge(timestamp, body):
    data = struct.pack("<QIIIIII", timestamp, 0x00400030, 0x1, 0x10, 0x20, 0x30, 0x40) + body
    return packet(2, 0, data)


class Trace:
    """A software-trace stream: preamble (version 4, 8-byte pointers, 4-byte
    thread ids), directory, messages."""

    def __init__(self):
        self.bytes = bytes([4, 8, 4])

    def text(self, t):
        self.bytes += struct.pack("<I", len(t) + 1) + t.encode() + b"\0"

    def directory(self, entries):
        self.bytes += struct.pack("<I", len(entries))
        for number, (name, types, names) in enumerate(entries):
            self.bytes += struct.pack("<I", number)
            for t in (name, name, types, names):
                self.text(t)

    def message(self, number, timestamp, *args, thread=9):
        self.bytes += struct.pack("<IQI", number, timestamp, thread) + b"".join(struct.pack("<Q", a) for a in args)


NEW_COMMAND, RET_COMMAND_QUEUE, NEW_CLOSURE, RET_COMMAND_CLOSURE, RET_CLOSURE_KERNEL, CLOSURE_TIMESTAMPS, \
    DEL_COMMAND, RET_CLOSURE_ATOM, RET_QUEUE_CTX, KERNEL_NAME, QUEUE_DEVICE_NAME = range(11)


def opencl_trace():
    t = Trace()
    t.directory([
        ("CINSTR_TL_NEW_COMMAND", "@tp", "command"),
        ("CINSTR_TL_RET_COMMAND_QUEUE", "@tpp", "command,queue"),
        ("CINSTR_TL_NEW_CLOSURE", "@tp", "closure"),
        ("CINSTR_TL_RET_COMMAND_CLOSURE", "@tpp", "command,closure"),
        ("CINSTR_TL_RET_CLOSURE_KERNEL", "@tpp", "closure,kernel"),
        ("CINSTR_TL_ATTRIB_CLOSURE_TIMESTAMPS", "@tpLL", "closure,timestamp_start,timestamp_end"),
        ("CINSTR_TL_DEL_COMMAND", "@tp", "command"),
        ("CINSTR_TL_RET_CLOSURE_ATOM", "@tpp", "closure,atom"),
        ("CINSTR_TL_RET_QUEUE_CTX", "@tpp", "queue,ctx"),
        ("CINSTR_TL_ATTRIB_KERNEL_NAME", "@tps", "kernel,name"),
        ("CINSTR_TL_ATTRIB_QUEUE_DEVICE_NAME", "@tps", "queue,device_name"),
    ])
    # Two queues of context 0x1234; only the first names its device.
    t.bytes += struct.pack("<IQIQ", QUEUE_DEVICE_NAME, 1000, 9, 0x40) + struct.pack("<I", 5) + b"gpu0\0"
    t.message(RET_QUEUE_CTX, 1000, 0x40, 0x1234)
    t.message(RET_QUEUE_CTX, 1000, 0x41, 0x1234)
    t.bytes += struct.pack("<IQIQ", KERNEL_NAME, 1000, 9, 0x70) + struct.pack("<I", 7) + b"vecadd\0"
    # Command 0x10 on queue 0x40: exact times.
    t.message(NEW_COMMAND, 1000, 0x10)
    t.message(RET_COMMAND_QUEUE, 1001, 0x10, 0x40)
    t.message(NEW_CLOSURE, 1002, 0x50)
    t.message(RET_COMMAND_CLOSURE, 1003, 0x10, 0x50)
    t.message(RET_CLOSURE_KERNEL, 1004, 0x50, 0x70)
    t.message(CLOSURE_TIMESTAMPS, 1005, 0x50, 2000, 2500)
    t.message(DEL_COMMAND, 3000, 0x10)
    # Command 0x11 on queue 0x41: only the closure's start is known.
    t.message(NEW_COMMAND, 3100, 0x11, thread=10)
    t.message(RET_COMMAND_QUEUE, 3101, 0x11, 0x41, thread=10)
    t.message(NEW_CLOSURE, 3102, 0x51, thread=10)
    t.message(RET_COMMAND_CLOSURE, 3103, 0x11, 0x51, thread=10)
    t.message(RET_CLOSURE_KERNEL, 3104, 0x51, 0x70, thread=10)
    t.message(RET_CLOSURE_ATOM, 3200, 0x51, 1, thread=10)
    t.message(DEL_COMMAND, 3300, 0x11, thread=10)
    return t.bytes


def opencl_stream(compatibility=0):
    trace = opencl_trace()
    third = len(trace) // 3
    timeline = b"".join(packet(1, 0, trace[i:i + third]) for i in range(0, len(trace), third))
    return (stream_header(compatibility) + lookup_table([(1, "Foo"), (2, "Bar"), (3, "Unknown")]) +
            hw_counters(1500, [(1, 40), (2, 7)]) + hw_counters(1600, [(1, 41), (2, 8)]) +
            hw_counters(1700, [(1, 42), (2, 9), (3, 5)]) + huge(1800, b"\1\2\3\4") + timeline)


def frames_of(fd, data, cuts):
    frames = []
    begin = 0
    chunk_head = b"VANTOR_GRAPHICS 1\n"
    for end in list(cuts) + [len(data)]:
        frames.append(cw.frame_external(fd, chunk_head + data[begin:end]))
        chunk_head = b""
        begin = end
    return frames


def main():
    kind = sys.argv[2]
    if kind == "version7":
        data = bytes([7]) + opencl_stream()
    elif kind == "rejected":
        data = opencl_stream(compatibility=5)
    else:
        data = opencl_stream()
    # Cut at arbitrary bytes: inside headers, inside payloads.
    cuts = [c for c in (3, 61, 100, 131, 257, 500, 777) if c < len(data)]
    frames = [
        cw.frame_summary(1_700_000_000_000_000_000, 10, 1000, {"uname": "Linux h 6.1.0 #1"},
                         clock_monotonic_start=900) + cw.summary_core_name(0, 0x410FD0C0, "core0"),
    ]
    frames += frames_of(5, data, cuts)
    if kind == "two_channels":
        frames += frames_of(6, data, cuts[::2])
    cw.write_capture(sys.argv[1], frames, cores=1, counters=COUNTERS)
    if len(sys.argv) > 3:
        with open(sys.argv[3], "wb") as seed:
            seed.write(data)


if __name__ == "__main__":
    main()

#!/usr/bin/env python3
"""Writes the seeds of the trace source fuzzers (tracepoint_format,
ftrace_stream, kernel_trace, spe). Real kernel texts and pages come from the committed
kernel recording of modules/data-source/ftrace/testdata; each seed's name
starts with the outcome the replay test expects (ok, codec, assert).

Run from the repository root:  modules/fuzz/corpus/make_trace_source_seeds.py
"""

import os
import struct
import subprocess

ROOT = os.path.dirname(os.path.abspath(__file__))
RECORDING = os.path.join(ROOT, "..", "..", "data-source", "ftrace", "testdata", "kernel-recording")


def unzstd(name):
    return subprocess.run(["zstd", "-dc", os.path.join(RECORDING, name)], stdout=subprocess.PIPE,
                          check=True).stdout


def read(name):
    with open(os.path.join(RECORDING, name), "rb") as source:
        return source.read()


def formats():
    found = {}
    text = unzstd("formats.txt.zst").decode()
    for chunk in text.split("@@@@ ")[1:]:
        path, _, body = chunk.partition("\n")
        found[path] = body.encode()
    return found


def write(folder, name, data):
    os.makedirs(os.path.join(ROOT, folder), exist_ok=True)
    with open(os.path.join(ROOT, folder, name), "wb") as out:
        out.write(data)


def record_bytes(size):
    return bytes((i * 37 + 11) % 256 for i in range(size))


def field(declaration, offset, size, signed=1):
    return b"\tfield:%s;\toffset:%d;\tsize:%d;\tsigned:%d;\n" % (declaration, offset, size, signed)


def tracepoint_seeds():
    real = formats()
    chosen = {
        "sched_switch": "events/sched/sched_switch/format",
        "cpumask": "events/ipi/ipi_send_cpumask/format",
        "exec": "events/sched/sched_process_exec/format",
        "bprint": "events/ftrace/bprint/format",
    }
    for name, path in chosen.items():
        write("tracepoint_format", "ok-%s.bin" % name, b"\x00" + real[path] + b"\x00" + record_bytes(72))
    # A data-location word pointing at "hello" inside the record.
    loc = b"name: loc\nID: 9\n" + field(b"__data_loc char[] s", 8, 4) + field(b"char tail[]", 12, 0)
    record = bytearray(24)
    record[8:12] = struct.pack("<I", (5 << 16) | 16)
    record[16:21] = b"hello"
    record[12:14] = b"xy"
    write("tracepoint_format", "ok-data-loc.bin", b"\x00" + loc + b"\x00" + bytes(record))
    write("tracepoint_format", "ok-header-page.bin", b"\x01" + read("header_page") + b"\x00" + record_bytes(64))
    write("tracepoint_format", "ok-header-event.bin", b"\x02" + read("header_event"))
    write("tracepoint_format", "ok-empty-header-event.bin", b"\x02")
    write("tracepoint_format", "codec-no-fields.bin", b"\x00name: x\nID: 3\nprint fmt: \"a:b\"\n")
    write("tracepoint_format", "codec-page-without-fields.bin", b"\x01# nothing\n")
    write("tracepoint_format", "codec-bad-size.bin", b"\x00" + field(b"int x", 0, 4).replace(b"size:4", b"size:4x"))
    write("tracepoint_format", "codec-huge-offset.bin", b"\x00" + field(b"int x", 4294967296, 4))
    write("tracepoint_format", "codec-bad-bits.bin", b"\x02\ttype_len : bits\n")
    write("tracepoint_format", "assert-unit-size.bin", b"\x00" + field(b"int arr[3]", 0, 13))
    write("tracepoint_format", "assert-data-loc-count.bin", b"\x00" + field(b"__data_loc char[4] s", 0, 4))
    write("tracepoint_format", "assert-no-signed.bin", b"\x00\tfield:int x;\toffset:0;\tsize:4;\n")
    write("tracepoint_format", "assert-short-name.bin", b"\x00name: sched/\n" + field(b"int x", 0, 4))
    write("tracepoint_format", "assert-data-loc-size.bin", b"\x00" + field(b"__data_loc char[] s", 0, 8) + b"\x00" +
          record_bytes(16))
    write("tracepoint_format", "assert-two-pairs.bin", b"\x02\ttype_len: 5 bits\tarray: 32 bits\n")
    write("tracepoint_format", "assert-type-code.bin", b"\x02\tpadding: type==29\n")


def trace_line(time, text=b"sched_switch: prev_comm=a prev_pid=1 ==> next_comm=b next_pid=2"):
    return b"          <idle>-0       [003] d..2. " + time + b": " + text + b"\n"


def ftrace_seeds():
    text = unzstd("trace.txt.zst")
    write("ftrace_stream", "ok-kernel-text.bin", b"\x00\x07" + text[:3000] + b"CPU:1 [LOST 3 EVENTS]\n")
    edges = (b"# header\n\n\nCPU\nCPU:2 [LOST 1 EVENTS]\n" + trace_line(b"12.5") + trace_line(b"1.123456789123") +
             trace_line(b"0.000000000") + b"no newline at the end")
    write("ftrace_stream", "ok-edge-lines.bin", b"\x00\x2a" + edges)
    write("ftrace_stream", "ok-long-line.bin", b"\x00\x05" + b"x" * 70000 + b"\n" + trace_line(b"3.5"))
    write("ftrace_stream", "ok-huge-pid.bin", b"\x00\x01" + b"  t-99999999999 [000] .... 1.5: e: x\n")
    write("ftrace_stream", "ok-huge-seconds.bin", b"\x00\x01" + trace_line(b"99999999999999999999.5"))
    pages = unzstd("pages.bin.zst")
    write("ftrace_stream", "ok-kernel-page.bin", b"\x01\x09" + pages[:4096 + 1024])
    write("ftrace_stream", "ok-small-pages.bin", bytes([(64 << 1) | 1, 0x33]) + pages[:1000])


def kernel_page(timestamp, words, flags=0):
    data = b"".join(struct.pack("<I", w) for w in words)
    return (struct.pack("<QQ", timestamp, len(data) | flags) + data).ljust(4096, b"\0")


def kernel_trace_seeds():
    # The fuzz target's formats: 1 cpu_idle, 2 cpu_frequency, 3 print,
    # 4 sched_switch, 5 my_count (a pattern counter "v=(-?\d+)").
    def record(type_len_words, delta, payload_words):
        return [type_len_words | (delta << 5)] + payload_words
    idle = record(4, 10, [1, 0, 1, 2]) + record(4, 5, [1, 0, 0xFFFFFFFF, 2])
    marker = record(6, 3, [3, 42, 0, 0] + list(struct.unpack("<II", b"C|1|q|5\n")))
    freq = record(4, 1, [2, 0, 1000, 1])
    pages = kernel_page(1000, idle + marker + freq, 1 << 31) + kernel_page(5000, record(0, 1, [2, 0]))
    write("kernel_trace", "ok-built-pages.bin", b"\x03" + pages + b"\x00" * 100)
    write("kernel_trace", "ok-recorded-pages.bin", b"\x01" + unzstd("pages.bin.zst")[:8192])
    text = unzstd("trace.txt.zst")[:2000]
    lines = (b"  bash-42 [001] d..2 5.000001: cpu_idle: state=1 cpu_id=1\n"
             b"  bash-42 [001] d..2 5.000002: tracing_mark_write: B|42|frame\n"
             b"  bash-42 [001] d..2 5.000003: print: C|42|queued|5\n"
             b"  bash-42 [001] d..2 5.000004: cpu_frequency: state=0x3e8 cpu_id=1\n"
             b"CPU:1 [LOST 3 EVENTS]\n"
             b"  bash-42 [001] d..2 5.000005: my_count: v=17\n"
             b"  bash-99999999999 [001] d..2 5.000006: cpu_idle: state=1 cpu_id=1\n")
    write("kernel_trace", "ok-text-lines.bin", b"\x06" + text + lines)
    write("kernel_trace", "codec-pattern-value.bin",
          b"\x00" + b"  t-1 [000] .... 1.5: my_count: v=99999999999999999999\n")


def spe_packet(header, payload, size):
    return bytes(header) + payload.to_bytes(size, "little") if size else bytes(header)


def spe_seeds():
    record = (spe_packet([0x52], 0x0102, 2) + spe_packet([0x49], 0x33, 1) +
              spe_packet([0xB0], 0xFF00FFFF12345678, 8) + spe_packet([0x71], 0x1122334455667788, 8))
    write("spe", "ok-basic-record.bin", b"\x00" + record + b"\x01")
    mixed = b""
    for i in range(3):
        mixed += (spe_packet([0x00], 0, 0) + spe_packet([0x62], 0x01020304 + i, 4) + spe_packet([0x43], 0x7F, 1) +
                  spe_packet([0x65], 0xAABBCCDD, 4) + spe_packet([0x64], 0x11, 4) + spe_packet([0x99], 0x1234, 2) +
                  spe_packet([0x22, 0x9F], 0x4321, 2) + spe_packet([0xB0], 0x8000000012345678 + i, 8) +
                  spe_packet([0x20, 0xB3], 0x0000FFFF00001111, 8) + spe_packet([0x48], 0x12, 1) +
                  spe_packet([0x71], 1000000 * (i + 1), 8) + spe_packet([0x01], 0, 0))
    write("spe", "ok-mixed-stream.bin", b"\x05" + mixed)
    write("spe", "ok-skipped-packets.bin", b"\x09" + spe_packet([0xB2], 1, 8) + spe_packet([0xB6], 2, 8) +
          spe_packet([0x63], 3, 4) + spe_packet([0x73], 4, 8) + spe_packet([0x24, 0x98], 5, 2) + b"\x01")
    write("spe", "codec-double-prefix.bin", b"\x00\x20\x20")
    write("spe", "codec-reserved-counter.bin", b"\x00" + spe_packet([0x9B], 1, 2))
    write("spe", "codec-reserved-extended-counter.bin", b"\x00" + spe_packet([0x21, 0x98], 1, 2))
    write("spe", "codec-reserved-address.bin", b"\x00" + spe_packet([0xB5], 1, 8))
    write("spe", "codec-operation-class.bin", b"\x00" + spe_packet([0x4B], 1, 1))
    write("spe", "codec-context-index.bin", b"\x00" + spe_packet([0x66], 1, 4))
    write("spe", "assert-repeated-counter.bin", b"\x00" + spe_packet([0x99], 1, 2) + spe_packet([0x20, 0x99], 2, 2))


if __name__ == "__main__":
    tracepoint_seeds()
    ftrace_seeds()
    kernel_trace_seeds()
    spe_seeds()

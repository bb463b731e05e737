#!/usr/bin/env python3
"""Writes the seeds of the perfetto_packet fuzzer. Traces are made by protoc
from text over the vendored Perfetto definitions of
modules/data-source/perfetto/protos; the first byte of every seed seeds the
fuzzer's chunk sizes. Each seed's name starts with the outcome the replay
test expects (ok, codec).

Run from anywhere:  modules/fuzz/corpus/make_perfetto_packet_seeds.py
"""

import os
import subprocess

ROOT = os.path.dirname(os.path.abspath(__file__))
PERFETTO = os.path.join(ROOT, "..", "..", "data-source", "perfetto")
PROTOS = os.path.join(PERFETTO, "protos")
FOLDER = "perfetto_packet"


def encode(text):
    return subprocess.run(["protoc", "-I", PROTOS, "--encode=perfetto.protos.Trace", "perfetto/trace/trace.proto"],
                          input=text.encode(), stdout=subprocess.PIPE, check=True).stdout


def write(name, data):
    os.makedirs(os.path.join(ROOT, FOLDER), exist_ok=True)
    with open(os.path.join(ROOT, FOLDER, name), "wb") as out:
        out.write(data)


def render_stage_trace():
    names = ["fragment", "Vertex", "binning", "compute", "trace rays", "clear image", "neural", "main"]
    packets = []
    for i in range(40):
        sequence = 1 + i % 3
        lines = ["trusted_packet_sequence_id: %d" % sequence, "timestamp: %d" % (1000 + 37 * i)]
        if i < 3 or i % 17 == 5:
            lines.append("sequence_flags: 3" if i % 2 else "incremental_state_cleared: true sequence_flags: 2")
            lines.append("trace_packet_defaults { timestamp_clock_id: %d }" % (5 if i % 3 else 6))
            specs = " ".join('gpu_specifications { iid: %d name: "%s" category: %s }'
                             % ((i + s) % 8, names[(i + s) % 8], "COMPUTE" if s == 2 else "GRAPHICS")
                             for s in range(3))
            lines.append("interned_data { graphics_contexts { iid: %d pid: %d api: VULKAN } %s }"
                         % (i % 4, 100 + i, specs))
        elif i % 11 == 4:
            lines.append("previous_packet_dropped: true")
        elif i % 13 == 6:
            lines.append("ftrace_events { cpu: 1 event { timestamp: %d cpu_frequency { state: 900 cpu_id: 1 } } }"
                         % (1000 + i))
        else:
            lines.append('gpu_render_stage_event { event_id: %d duration: 9 context: %d hw_queue_iid: %d '
                         'stage_iid: %d extra_data { name: "Labels" value: "%s" } }'
                         % (i, i % 4, i % 8, (i + 1) % 8, "x" * (3 + 9 * (i % 20))))
        if i % 5 == 2:
            lines.append("timestamp_clock_id: 5")
        packets.append("packet { %s }" % " ".join(lines))
    return encode("\n".join(packets) + "\n")


def main():
    with open(os.path.join(PERFETTO, "testdata", "sequences.textproto")) as source:
        sequences = encode(source.read())
    stages = render_stage_trace()
    write("ok-sequences.bin", b"\x07" + sequences)
    write("ok-render-stages.bin", b"\x2a" + stages)
    write("ok-truncated-trace.bin", b"\x03" + stages[: len(stages) // 2])
    write("ok-empty-packets.bin", b"\x01\x0a\x00\x0a\x00")
    write("ok-length-near-two-gib.bin", b"\x05\x0a\xff\xff\xff\xff\x07\x40\x01\x50")
    write("codec-header-byte.bin", b"\x00\x12\x00")
    write("codec-header-after-packets.bin", b"\x09" + sequences + b"\x12")
    write("codec-six-byte-length.bin", b"\x00\x0a\x80\x80\x80\x80\x80\x01")
    write("codec-length-above-32-bits.bin", b"\x00\x0a\xff\xff\xff\xff\x1f")
    write("codec-two-gib-length.bin", b"\x04\x0a\x80\x80\x80\x80\x08\x01\x02\x03")
    write("codec-undecodable-packet.bin", b"\x02\x0a\x02\xff\xff")
    write("codec-wrong-wire-type.bin", b"\x02\x0a\x02\x42\x01")


if __name__ == "__main__":
    main()

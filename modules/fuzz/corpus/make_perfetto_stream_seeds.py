#!/usr/bin/env python3
"""Writes the seeds of the perfetto_stream fuzzer beyond the perfetto_packet
seeds it also replays: traces with frequency events, power rails and render
stages, made by protoc from text over the vendored Perfetto definitions of
modules/data-source/perfetto/protos. The first byte of every seed seeds the
fuzzer's chunk sizes; each name starts with the expected outcome.

Run from anywhere:  modules/fuzz/corpus/make_perfetto_stream_seeds.py
"""

import os
import subprocess

ROOT = os.path.dirname(os.path.abspath(__file__))
PROTOS = os.path.join(ROOT, "..", "..", "data-source", "perfetto", "protos")
FOLDER = "perfetto_stream"


def encode(text):
    return subprocess.run(["protoc", "-I", PROTOS, "--encode=perfetto.protos.Trace", "perfetto/trace/trace.proto"],
                          input=text.encode(), stdout=subprocess.PIPE, check=True).stdout


def write(name, data):
    os.makedirs(os.path.join(ROOT, FOLDER), exist_ok=True)
    with open(os.path.join(ROOT, FOLDER, name), "wb") as out:
        out.write(data)


def counters_trace():
    packets = []
    for i in range(12):
        clock = [0, 2, 1, 3, 4][i % 5]
        events = " ".join(
            "event { timestamp: %d %s }" % (900 + 50 * i + j,
                                            "gpu_frequency { gpu_id: %d state: %d }" % (j % 2, [500, 600000, 0][j % 3])
                                            if j % 2 == 0 else "cpu_frequency { cpu_id: %d state: 1800000 }" % j)
            for j in range(4))
        packets.append("packet { ftrace_events { ftrace_clock: %d ftrace_timestamp: 800 boot_timestamp: 5000 %s } }"
                       % (clock, events))
    packets.append('packet { power_rails { rail_descriptor { index: 3 rail_name: "VDD" subsys_name: "gpu" }'
                   ' rail_descriptor { index: 4 rail_name: "MEM" } } }')
    for i in range(6):
        packets.append("packet { power_rails { energy_data { index: %d timestamp_ms: %d energy: %d } } }"
                       % (3 + i % 3, 1000 + 500 * i, 2000000 + 250000 * i))
    return "\n".join(packets)


def render_stage_trace():
    packets = [
        "packet { trusted_packet_sequence_id: 1 incremental_state_cleared: true sequence_flags: 1 timestamp: 2000"
        " trace_packet_defaults { timestamp_clock_id: 5 }"
        ' interned_data { graphics_contexts { iid: 4 pid: 55 api: VULKAN }'
        ' gpu_specifications { iid: 1 name: "fragment" category: GRAPHICS } } }',
    ]
    for i in range(10):
        packets.append("packet { trusted_packet_sequence_id: 1 timestamp: %d %s gpu_render_stage_event {"
                       " event_id: %d duration: %d gpu_id: %d context: 4 hw_queue_iid: %d stage_iid: 1"
                       ' render_pass_handle: 18374686479671623681 extra_data { name: "Labels" value: "l%d" } } }'
                       % (3000 + 10 * i, "timestamp_clock_id: 6" if i == 7 else "", i, i % 3, i % 2, i % 3, i))
    packets.append("packet { trusted_packet_sequence_id: 2 sequence_flags: 2 interned_data { } }")
    return "\n".join(packets)


def main():
    write("ok-counters.bin", bytes([7]) + encode(counters_trace()))
    write("ok-render-stages-and-tracks.bin", bytes([3]) + encode(render_stage_trace()))
    write("codec-counters-then-bad-header.bin", bytes([5]) + encode(counters_trace()) + bytes([0x12, 0x00]))


if __name__ == "__main__":
    main()

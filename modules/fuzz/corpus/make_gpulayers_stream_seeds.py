#!/usr/bin/env python3
"""Writes the seeds of the gpulayers_stream fuzzer beyond the gpulayers_timeline
seeds it also replays: whole layer streams starting with their header, made by
protoc from text over modules/data-source/gpulayers_timeline/protos and framed
with 4-byte little-endian lengths. The first byte of every seed seeds the
fuzzer's chunk sizes; each name starts with the expected outcome.

Run from anywhere:  modules/fuzz/corpus/make_gpulayers_stream_seeds.py
"""

import os
import struct
import subprocess

ROOT = os.path.dirname(os.path.abspath(__file__))
PROTOS = os.path.join(ROOT, "..", "..", "data-source", "gpulayers_timeline", "protos")
TIMELINE = os.path.join(ROOT, "..", "..", "jubrelformat", "src", "estate_gpulayers_timeline", "testdata",
                        "layer_timeline.txtpb")
FOLDER = "gpulayers_stream"


def encode(text):
    body = subprocess.run(["protoc", "-I", PROTOS, "--encode=gpulayers.timeline.TimelineRecord",
                           "gpulayers/timeline.proto"],
                          input=text.encode(), stdout=subprocess.PIPE, check=True).stdout
    return struct.pack("<I", len(body)) + body


def stream(texts):
    return b"".join(encode(text) for text in texts)


def timeline():
    with open(TIMELINE, encoding="utf-8") as f:
        return [record for record in f.read().split("\n---\n")]


def write(name, seed, data):
    os.makedirs(os.path.join(ROOT, FOLDER), exist_ok=True)
    with open(os.path.join(ROOT, FOLDER, name), "wb") as out:
        out.write(bytes([seed]) + data)


def main():
    write("ok-layer-timeline.bin", 3, stream(timeline()))
    write("codec-unsupported-version-then-bad-record-in-its-chunk.bin", 5, stream(["header { version: 1 }", "submit { timestamp: 5 }"]) +
          bytes([2, 0, 0, 0, 0x0A, 0xFF]))
    write("ok-broken-messages.bin", 9, stream([
        "dispatch { value_1: 1 }",
        "header { }",
        "header { }",
        "image_transfer { type: 5 } buffer_transfer { type: 3 } acceleration_structure_build { type: 3 }"
        " acceleration_structure_transfer { type: 4 }",
        "begin_renderpass { id: 1 attachments { type: 4 } }",
        "data_graph_pipeline { value_1: 1 } data_graph_pipeline_session { value_1: 2 }",
        "pid_map { value_1: 3 } data_graph_pipeline { value_1: 1 value_5: \"a\" shader_code_hash { value_1: 2 } }"
        " data_graph_pipeline_session { value_1: 2 }",
        "data_graph_neural_stats { data: \"x\" stats_mode: 2 }",
        "continue_renderpass { id: 4 }",
        "device_metadata { name: \"no time\" }",
    ]) + bytes([7, 0]))
    write("codec-timeline-then-bad-record.bin", 11, stream(timeline()) + bytes([2, 0, 0, 0, 0x0A, 0xFF]))


if __name__ == "__main__":
    main()

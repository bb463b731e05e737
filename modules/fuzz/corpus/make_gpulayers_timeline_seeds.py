#!/usr/bin/env python3
"""Writes the seeds of the gpulayers_timeline fuzzer. Records are made by
protoc from text over modules/data-source/gpulayers_timeline/protos and framed
with their 4-byte little-endian lengths; the first byte of every seed seeds
the fuzzer's chunk sizes. Each seed's name starts with the outcome the replay
test expects (ok, codec).

Run from anywhere:  modules/fuzz/corpus/make_gpulayers_timeline_seeds.py
"""

import os
import struct
import subprocess

ROOT = os.path.dirname(os.path.abspath(__file__))
MODULE = os.path.join(ROOT, "..", "..", "data-source", "gpulayers_timeline")
PROTOS = os.path.join(MODULE, "protos")
TESTDATA = os.path.join(MODULE, "testdata")
FOLDER = "gpulayers_timeline"


def encode(text):
    return subprocess.run(["protoc", "-I", PROTOS, "--encode=gpulayers.timeline.TimelineRecord",
                           "gpulayers/timeline.proto"],
                          input=text.encode(), stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                          check=True).stdout


def frame(body):
    return struct.pack("<I", len(body)) + body


def fixture(name):
    with open(os.path.join(TESTDATA, name), encoding="utf-8") as f:
        return encode(f.read())


def write(name, seed, data):
    os.makedirs(os.path.join(ROOT, FOLDER), exist_ok=True)
    with open(os.path.join(ROOT, FOLDER, name), "wb") as out:
        out.write(bytes([seed]) + data)


def session():
    records = ["header { version: version_1 }",
               'device_metadata { value_1: 1 name: "gpu0" timestamp: 5 } pid_map { value_1: 100 }',
               "frame { id: 1 device: 1 timestamp: 10 } pid_map { value_1: 100 value_2: 101 }",
               "submit { timestamp: 11 device: 1 id: 1 }",
               'begin_renderpass { id: 3 count: 2 debug_label: "main" attachments { type: 1 index: 0 } }',
               'continue_renderpass { id: 3 count: 1 debug_label: "main" }',
               'dispatch { value_1: 4 value_2: -1 debug_label: "cs" } trace_rays { value_1: 5 }',
               "image_transfer { type: 2 } buffer_transfer { type: 1 }",
               "acceleration_structure_build { type: 1 } acceleration_structure_transfer { type: 3 }",
               'dispatch_data_graph { value_1: 6 debug_label: "graph" }',
               "data_graph_pipeline { value_1: 7 shader_code_hash { value_1: 1 } value_5: \"\\001\" } "
               "pid_map { value_3: 9 }",
               "data_graph_pipeline_session { value_1: 7 timestamp: 12 }",
               'data_graph_neural_stats { value_1: 7 data: "%s" stats_mode: 1 }' % ("\\000" * 60 + "\\001\\000\\000\\000")]
    return b"".join(frame(encode(r)) for r in records)


def main():
    good = session()
    write("ok-session.bin", 3, good)
    write("ok-every-field.bin", 11, frame(fixture("every_field.txtpb")))
    write("ok-fixtures.bin", 29, b"".join(frame(fixture(n)) for n in sorted(os.listdir(TESTDATA))
                                           if n.endswith(".txtpb")))
    write("ok-empty-records.bin", 5, b"\0\0\0\0" * 4 + frame(encode("frame { id: 2 }")) + b"\0\0\0\0")
    write("ok-truncated-frame.bin", 7, good + frame(encode("submit { id: 9 }"))[:-2])
    write("ok-truncated-prefix.bin", 8, good + b"\x10\x00")
    write("ok-prefix-near-two-gib.bin", 13, struct.pack("<I", 0x7FFFFFFF) + bytes(100))
    write("ok-largest-prefix.bin", 17, struct.pack("<I", 0xFFFFFFFF) + b"\x0a\x00\x1a")
    write("ok-unknown-fields.bin", 19, frame(b"\x1a\x05\x08\x01\x98\x06\x01\xa2\x06\x01x") +
          frame(b"\xf8\x07\x05"))
    write("codec-garbage-frame.bin", 23, b"\x03\x00\x00\x00\x7f\xff\xff")
    write("codec-invalid-utf8-name.bin", 31, good + frame(b"\x12\x04\x32\x02\xc3\x28"))
    write("codec-truncated-varint.bin", 37, frame(b"\x1a\x02\x18\x80"))
    write("codec-length-beyond-frame.bin", 41, frame(b"\x1a\x05\x18\x01"))
    write("codec-end-group.bin", 43, frame(b"\x1a\x00\x0c"))
    write("codec-invalid-utf8-label.bin", 47, frame(b"\x3a\x04\x2a\x02\xc3\x28") + good)


if __name__ == "__main__":
    main()

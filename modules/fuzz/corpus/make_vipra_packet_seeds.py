#!/usr/bin/env python3
"""Writes the seeds of the vipra_packet fuzzer: vipra streams in both byte
orders (stream header, counter name table, hardware counter, huge and
timeline packets, with and without sequence numbers), and malformed ones. The
first byte of every seed seeds the fuzzer's chunk sizes. Each seed's name
starts with the outcome the replay test expects (ok, assert).

Run from anywhere:  modules/fuzz/corpus/make_vipra_packet_seeds.py
"""

import os
import struct

ROOT = os.path.dirname(os.path.abspath(__file__))
FOLDER = "vipra_packet"
MAGIC = 0x766E7472


def write(name, seed, data):
    os.makedirs(os.path.join(ROOT, FOLDER), exist_ok=True)
    with open(os.path.join(ROOT, FOLDER, name), "wb") as out:
        out.write(bytes([seed]) + data)


def packet(order, family, packet_id, data, sequence=None, stream=0):
    identifier = (family << 26) | (packet_id << 16) | stream
    if sequence is None:
        return struct.pack(order + "II", identifier, len(data)) + data
    return struct.pack(order + "III", identifier, (len(data) + 4) | (1 << 24), sequence) + data


def stream_header(order, texts=("gpu", "drv", "ver"), words=(7, 0x10000, 0x20000)):
    """Magic, word 1, stream word, the offset table, then texts and words."""
    table_size = 8 * 4
    tail = b""
    offsets = []
    for text in texts:
        offsets.append(12 + table_size + len(tail))
        tail += text.encode() + b"\0"
    word_offsets = []
    for word in words:
        word_offsets.append(12 + table_size + len(tail))
        tail += struct.pack(order + "I", word)
    # positions 0, 1, 2 texts; 3 word; 4 text (the first again); 5, 6 words; 7 ends
    table = [offsets[0], offsets[1], offsets[2], word_offsets[0], offsets[0], word_offsets[1], word_offsets[2], 0]
    return struct.pack(order + "III", MAGIC, 0x00FFFFFF, 0xBEEF) + struct.pack(order + "8I", *table) + tail


def names(order, records):
    out = b""
    for counter, name in records:
        encoded = name.encode()
        out += struct.pack(order + "HI", counter, len(encoded) + 1) + encoded + b"\0"
    return out


def sample(order, timestamp, values):
    return struct.pack(order + "Q", timestamp) + b"".join(struct.pack(order + "HI", c, v) for c, v in values)


def huge(order, body):
    return struct.pack(order + "QIIIIII", 0x1122334455667788, 0xAAAABBBB, 0xCC, 4, 5, 6, 7) + body


def session(order):
    return (packet(order, 0, 0, stream_header(order)) +
            packet(order, 0, 2, names(order, [(5, "cycles"), (7, "x"), (5, "busy")]), sequence=1) +
            packet(order, 3, 0, sample(order, 1000, [(5, 3), (7, 9), (5, 4)])) +
            packet(order, 1, 0, b"\x01\x02\x03", sequence=2) +
            packet(order, 2, 0, huge(order, b"body")) +
            packet(order, 1, 9, b"", stream=3) +
            packet(order, 63, 0, b"\x00" * 5) +
            packet(order, 3, 0, sample(order, 2000, [(5, 1)]) + b"\x01\x02"))


def main():
    write("ok-session-little.bin", 3, session("<"))
    write("ok-session-big.bin", 5, session(">"))
    write("ok-minimal-header.bin", 7, packet("<", 0, 0, struct.pack("<III", MAGIC, 0, 0)))
    write("ok-truncated-tail.bin", 9, session("<") + packet("<", 1, 0, b"\x00" * 40)[:30])
    write("ok-huge-length-announced.bin", 11, struct.pack("<II", 2 << 26, 0xFFFFFFF0) + b"\x01" * 24)
    write("ok-empty-packets.bin", 13, packet("<", 1, 0, b"") * 4 + packet("<", 3, 0, b""))
    write("ok-counter-name-empty.bin", 15, packet(">", 0, 0, stream_header(">")) +
          packet(">", 0, 2, struct.pack(">HI", 9, 0) + b"\x01\x02\x03\x04\x05"))
    write("assert-short-sequence-length.bin", 17, struct.pack("<III", 1 << 26, (1 << 24) | 3, 0))
    write("assert-stream-header-11-bytes.bin", 19, packet("<", 0, 0, struct.pack("<III", MAGIC, 0, 0)[:11]))
    write("assert-stream-header-word-1.bin", 21, packet("<", 0, 0, struct.pack("<III", MAGIC, 0x1000000, 0)))
    write("assert-stream-header-offset.bin", 23, packet("<", 0, 0, struct.pack("<IIII", MAGIC, 0, 0, 17)))
    write("assert-huge-31-bytes.bin", 25, packet("<", 2, 0, b"\x00" * 31))
    write("assert-counter-name-past-end.bin", 27, packet("<", 0, 2, struct.pack("<HI", 1, 10) + b"ab"))
    write("assert-counter-sample-7-bytes.bin", 29, packet(">", 3, 0, b"\x00" * 7))
    write("assert-sequenced-stream-header.bin", 31,
          packet("<", 0, 0, struct.pack("<III", MAGIC, 0, 0), sequence=4))


if __name__ == "__main__":
    main()

#!/usr/bin/env python3
"""Writes the seeds of the swtrace fuzzer: software-trace streams (preamble,
directory declaring OpenCL and job-manager messages, then messages) and
malformed ones. The first byte of every seed seeds the fuzzer's chunk sizes
(top bit: mapping version 1). Each seed's name starts with the outcome the
replay test expects (ok, codec, assert).

Run from anywhere:  modules/fuzz/corpus/make_swtrace_seeds.py
"""

import os
import struct

ROOT = os.path.dirname(os.path.abspath(__file__))
FOLDER = "swtrace"


def write(name, seed, data):
    os.makedirs(os.path.join(ROOT, FOLDER), exist_ok=True)
    with open(os.path.join(ROOT, FOLDER, name), "wb") as out:
        out.write(bytes([seed]) + data)


def u32(v):
    return struct.pack("<I", v)


def u64(v):
    return struct.pack("<Q", v)


def text(t, nul=True):
    raw = t.encode() + (b"\0" if nul else b"")
    return u32(len(raw)) + raw


def entry(msg_id, name, types, names):
    return u32(msg_id) + text(name) + text(name) + text(types) + text(names)


def preamble(version=4, pointer=8, thread=4):
    return bytes([version, pointer]) + (bytes([thread]) if version == 4 else b"")


DECLARATIONS = [
    ("CINSTR_TL_NEW_QUEUE", "@tp", "queue"),
    ("CINSTR_TL_ATTRIB_KERNEL_NAME", "@tps", "kernel,name"),
    ("KZEB_TL_NEW_LPU", "@ppI", "lpu_fn,lpu,lpu_nr"),
    ("KZEB_TL_NEW_CTX", "@pI", "ctx,ctx_nr"),
    ("KZEB_TL_NEW_ATOM", "@pI", "atom,atom_nr"),
    ("KZEB_TL_RET_ATOM_CTX", "@pp", "atom,ctx"),
    ("KZEB_TL_RET_ATOM_LPU", "@pps", "atom,lpu,attrib_match_list"),
    ("KZEB_TL_NRET_ATOM_LPU", "@pp", "atom,lpu"),
    ("CINSTR_TL_NEW_CTX", "@tp", "ctx"),
    ("CINSTR_TL_ATTRIB_CTX_CTX_NR", "@pI", "ctx,ctx_nr"),
    ("CINSTR_TL_NEW_ATOM", "@pI", "atom,atom_nr"),
    ("CINSTR_TL_RET_ATOM_CTX", "@pp", "atom,ctx"),
    ("CINSTR_TL_NEW_COMMAND", "@tp", "command"),
    ("CINSTR_TL_ENUM", "sI", "enum_name,enum_value"),
    ("CINSTR_TL_RET_COMMAND_QUEUE", "@tpp", "command,queue"),
    ("CINSTR_TL_NEW_CLOSURE", "@tp", "closure"),
    ("CINSTR_TL_RET_COMMAND_CLOSURE", "@tpp", "command,closure"),
    ("CINSTR_TL_RET_CLOSURE_COMMAND", "@tpp", "closure,command"),
    ("CINSTR_TL_RET_CLOSURE_KERNEL", "@tpp", "closure,kernel"),
    ("CINSTR_TL_ATTRIB_CLOSURE_TIMESTAMPS", "@tpLL", "closure,timestamp_start,timestamp_end"),
    ("CINSTR_TL_RET_CLOSURE_ATOM", "@tpp", "closure,atom"),
    ("CINSTR_TL_NRET_CLOSURE_ATOM", "@tpp", "atom,closure"),
    ("CINSTR_TL_DEL_COMMAND", "@tp", "command"),
    ("CINSTR_TL_ATTRIB_THREAD_API_NAME", "@tI", "api_name"),
    ("CINSTR_TL_BLOCK_QUEUE", "@tp", "queue"),
    ("CINSTR_TL_RET_QUEUE_CTX", "@tpp", "queue,ctx"),
    ("CINSTR_TL_ATTRIB_QUEUE_DEVICE_NAME", "@tps", "queue,device_name"),
    ("CINSTR_TL_ATTRIB_COMMAND_API_NAME", "@tpI", "command,api_name"),
]
ID = {name: i for i, (name, _, _) in enumerate(DECLARATIONS)}


def directory():
    return u32(len(DECLARATIONS)) + b"".join(entry(i, *d) for i, d in enumerate(DECLARATIONS))


def msg(name, *fields):
    return u32(ID[name]) + b"".join(fields)


def matched_job():
    """A kernel job on the OpenCL slot that the user-space driver's atom matches."""
    return b"".join([
        msg("CINSTR_TL_NEW_QUEUE", u64(1), u32(7), u64(0x1000)),
        msg("KZEB_TL_NEW_LPU", u64(2), u64(0), u64(100), u32(2)),
        msg("KZEB_TL_NEW_CTX", u64(3), u64(50), u32(5)),
        msg("CINSTR_TL_NEW_CTX", u64(3), u32(7), u64(40)),
        msg("CINSTR_TL_ATTRIB_CTX_CTX_NR", u64(4), u64(40), u32(5)),
        msg("KZEB_TL_NEW_ATOM", u64(5), u64(900), u32(9)),
        msg("CINSTR_TL_NEW_ATOM", u64(5), u64(800), u32(9)),
        msg("KZEB_TL_RET_ATOM_CTX", u64(6), u64(900), u64(50)),
        msg("CINSTR_TL_RET_ATOM_CTX", u64(6), u64(800), u64(40)),
        msg("KZEB_TL_RET_ATOM_LPU", u64(10), u64(900), u64(100), text("ctx_nr,atom_nr")),
        msg("CINSTR_TL_ATTRIB_KERNEL_NAME", u64(11), u32(7), u64(5), text("kernel_a")),
        msg("KZEB_TL_NRET_ATOM_LPU", u64(20), u64(900), u64(100)),
        msg("CINSTR_TL_NEW_COMMAND", u64(21), u32(7), u64(0x2000)),
        msg("CINSTR_TL_ENUM", text("CL_COMMAND_NDRANGE_KERNEL"), u32(0x11F0)),
    ])


def opencl_commands():
    """Two commands of one queue: one with exact closure times, one deferred and
    completed later; a blocking thread call."""
    out = [
        msg("CINSTR_TL_ENUM", text("clFinish"), u32(4)),
        msg("CINSTR_TL_ATTRIB_QUEUE_DEVICE_NAME", u64(1), u32(7), u64(0x40), text("gpu0")),
        msg("CINSTR_TL_RET_QUEUE_CTX", u64(1), u32(7), u64(0x40), u64(0x99)),
    ]
    for command, closure in ((0x10, 0x200), (0x11, 0x201)):
        out += [
            msg("CINSTR_TL_NEW_COMMAND", u64(2), u32(7), u64(command)),
            msg("CINSTR_TL_RET_COMMAND_QUEUE", u64(3), u32(7), u64(command), u64(0x40)),
            msg("CINSTR_TL_ATTRIB_KERNEL_NAME", u64(4), u32(7), u64(0x500), text("kernel")),
            msg("CINSTR_TL_NEW_CLOSURE", u64(4), u32(7), u64(closure)),
            msg("CINSTR_TL_RET_COMMAND_CLOSURE", u64(5), u32(7), u64(command), u64(closure)),
            msg("CINSTR_TL_RET_CLOSURE_COMMAND", u64(5), u32(7), u64(closure), u64(command)),
            msg("CINSTR_TL_RET_CLOSURE_KERNEL", u64(6), u32(7), u64(closure), u64(0x500)),
            msg("CINSTR_TL_ATTRIB_COMMAND_API_NAME", u64(6), u32(7), u64(command), u32(4)),
            msg("CINSTR_TL_RET_CLOSURE_ATOM", u64(7), u32(7), u64(closure), u64(1)),
            msg("CINSTR_TL_NRET_CLOSURE_ATOM", u64(9), u32(7), u64(1), u64(closure)),
        ]
    out += [
        msg("CINSTR_TL_ATTRIB_CLOSURE_TIMESTAMPS", u64(10), u32(7), u64(0x200), u64(100), u64(150)),
        msg("CINSTR_TL_DEL_COMMAND", u64(11), u32(7), u64(0x10)),
        msg("CINSTR_TL_DEL_COMMAND", u64(12), u32(7), u64(0x11)),
        msg("CINSTR_TL_ATTRIB_CLOSURE_TIMESTAMPS", u64(13), u32(7), u64(0x201), u64(160), u64(170)),
        msg("CINSTR_TL_ATTRIB_THREAD_API_NAME", u64(14), u32(9), u32(4)),
        msg("CINSTR_TL_BLOCK_QUEUE", u64(15), u32(9), u64(0x41)),
    ]
    return b"".join(out)


def main():
    write("ok-opencl-commands.bin", 8, preamble() + directory() + opencl_commands())
    write("ok-opencl-dependency-mode.bin", 0x48, preamble() + directory() + opencl_commands())
    write("ok-matched-job.bin", 7, preamble() + directory() + matched_job())
    write("ok-mapping-version-1.bin", 0x85, preamble() + directory() + matched_job())
    write("ok-version-3.bin", 3, preamble(3, 4) + u32(1) + entry(0, "CINSTR_TL_NEW_QUEUE", "@tp", "queue")
          + u32(0) + u64(9) + u32(1) + u32(0x44))
    write("ok-empty-texts.bin", 11, preamble() + directory()
          + msg("CINSTR_TL_ATTRIB_KERNEL_NAME", u64(1), u32(7), u64(5), text("", nul=False))
          + msg("CINSTR_TL_ATTRIB_KERNEL_NAME", u64(2), u32(7), u64(6), text("")))
    write("ok-truncated-message.bin", 5, (preamble() + directory() + matched_job())[:-3])
    write("codec-version-5.bin", 1, bytes([5, 8, 4]))
    write("codec-empty-directory-then-id.bin", 2, preamble() + u32(0) + u32(0))
    write("codec-unknown-type.bin", 4, preamble() + u32(1) + entry(0, "CINSTR_TL_NEW_QUEUE", "@tX", "queue"))
    write("assert-unknown-kernel-slot.bin", 9, preamble() + directory()
          + msg("KZEB_TL_NEW_ATOM", u64(5), u64(900), u32(9))
          + msg("KZEB_TL_RET_ATOM_LPU", u64(10), u64(900), u64(4096), text("")))
    write("assert-duplicate-atom-number.bin", 6, preamble() + directory()
          + msg("KZEB_TL_NEW_ATOM", u64(5), u64(900), u32(9))
          + msg("KZEB_TL_NEW_ATOM", u64(6), u64(901), u32(9)))


if __name__ == "__main__":
    main()

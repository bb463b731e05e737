#!/usr/bin/env python3
"""Records the kernel's ftrace descriptions and a short sched_switch trace.

Run as root:  record_kernel_trace.py <output folder>

Writes into the folder:
  formats.txt.zst   every events/<system>/<event>/format, each preceded by a
                    line "@@@@ events/<system>/<event>/format"
  header_page       events/header_page
  header_event      events/header_event
  trace.txt.zst     the text trace of a private trace instance with
                    sched/sched_switch enabled for a moment
  pages.bin.zst     the raw ring-buffer pages of that instance, every CPU's
                    per_cpu/cpuN/trace_pipe_raw one after the other

The trace runs in its own instance (instances/<name>) so the machine's main
trace buffer is left alone; tracefs is mounted at a temporary folder when it
is not mounted at /sys/kernel/tracing, and unmounted afterwards.
"""

import errno
import os
import subprocess
import sys
import tempfile
import time


def tracefs_root():
    """Returns (root, mounted_here)."""
    for candidate in ("/sys/kernel/tracing", "/sys/kernel/debug/tracing"):
        if os.path.exists(os.path.join(candidate, "events", "header_page")):
            return candidate, False
    folder = tempfile.mkdtemp(prefix="tracefs-")
    subprocess.run(["mount", "-t", "tracefs", "nodev", folder], check=True)
    return folder, True


def write_file(path, text):
    with open(path, "w") as out:
        out.write(text)


def read_raw_pages(path):
    pages = bytearray()
    fd = os.open(path, os.O_RDONLY | os.O_NONBLOCK)
    try:
        while True:
            try:
                chunk = os.read(fd, 65536)
            except OSError as error:
                if error.errno == errno.EAGAIN:
                    break
                raise
            if not chunk:
                break
            pages += chunk
    finally:
        os.close(fd)
    return bytes(pages)


def zstd(path, data):
    result = subprocess.run(["zstd", "-19", "-q", "-c"], input=data, stdout=subprocess.PIPE, check=True)
    with open(path, "wb") as out:
        out.write(result.stdout)


def record(root, output):
    events = os.path.join(root, "events")
    formats = []
    for system in sorted(os.listdir(events)):
        system_folder = os.path.join(events, system)
        if not os.path.isdir(system_folder):
            continue
        for event in sorted(os.listdir(system_folder)):
            path = os.path.join(system_folder, event, "format")
            if os.path.isfile(path):
                with open(path) as source:
                    formats.append("@@@@ events/%s/%s/format\n%s" % (system, event, source.read()))
    zstd(os.path.join(output, "formats.txt.zst"), "".join(formats).encode())
    for name in ("header_page", "header_event"):
        with open(os.path.join(events, name)) as source:
            write_file(os.path.join(output, name), source.read())

    instance = os.path.join(root, "instances", "lumetra-record-%d" % os.getpid())
    os.mkdir(instance)
    try:
        write_file(os.path.join(instance, "buffer_size_kb"), "16")
        write_file(os.path.join(instance, "events", "sched", "sched_switch", "enable"), "1")
        write_file(os.path.join(instance, "tracing_on"), "1")
        deadline = time.monotonic() + 0.2
        while time.monotonic() < deadline:
            subprocess.run(["true"], check=True)
            time.sleep(0.005)
        write_file(os.path.join(instance, "tracing_on"), "0")
        write_file(os.path.join(instance, "events", "sched", "sched_switch", "enable"), "0")
        with open(os.path.join(instance, "trace"), "rb") as source:
            zstd(os.path.join(output, "trace.txt.zst"), source.read())
        pages = bytearray()
        per_cpu = os.path.join(instance, "per_cpu")
        for cpu in sorted(os.listdir(per_cpu), key=lambda name: int(name[3:])):
            pages += read_raw_pages(os.path.join(per_cpu, cpu, "trace_pipe_raw"))
        zstd(os.path.join(output, "pages.bin.zst"), bytes(pages))
    finally:
        os.rmdir(instance)
    print("%d formats, %d page bytes" % (len(formats), len(pages)))


def main():
    if len(sys.argv) != 2:
        sys.exit("usage: record_kernel_trace.py <output folder>")
    output = sys.argv[1]
    os.makedirs(output, exist_ok=True)
    root, mounted_here = tracefs_root()
    try:
        record(root, output)
    finally:
        if mounted_here:
            subprocess.run(["umount", root], check=True)
            os.rmdir(root)


if __name__ == "__main__":
    main()

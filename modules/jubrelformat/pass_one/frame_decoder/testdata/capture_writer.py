#!/usr/bin/env python3
"""Writes capture directories for tests: captured.xml, counters.xml,
events.xml, optional session.xml and numbered data files of frames. Every frame kind is encoded here with `struct`
alone, independently of the C++ readers, so a test compares two separate
implementations of the same layout.

Frames are byte strings built with the frame_* functions; `write_capture`
splits them over data files (a 32-bit little-endian length before every frame).
"""
import os
import struct

CANARY = b"1\n2\r\n3\r4\n\r5"


def packed(value):
    """Signed LEB128 of a 64-bit value (unsigned values by their bit pattern)."""
    value &= (1 << 64) - 1
    if value >= 1 << 63:
        value -= 1 << 64
    out = bytearray()
    while True:
        byte = value & 0x7F
        value >>= 7
        if (value == 0 and not byte & 0x40) or (value == -1 and byte & 0x40):
            out.append(byte)
            return bytes(out)
        out.append(byte | 0x80)


def u32(value):
    return struct.pack("<I", value & 0xFFFFFFFF)


def string(data):
    data = data.encode() if isinstance(data, str) else bytes(data)
    return packed(len(data)) + data


def c_string(data):
    data = data.encode() if isinstance(data, str) else bytes(data)
    return data + b"\0"


# ---- frame kinds ----

def frame_summary(wallclock, boot, monotonic, attributes, clock_monotonic_start=None, canary=CANARY):
    body = packed(1) + string(canary) + packed(wallclock) + packed(boot) + packed(monotonic)
    if clock_monotonic_start is not None:
        body += packed(clock_monotonic_start)
    for key, value in attributes.items():
        body += string(key) + string(value)
    return bytes([1]) + body + string(b"")


def summary_core_name(no, cpuid, name):
    """A core name message; append to a summary frame or use alone after byte 1."""
    return packed(3) + packed(no) + packed(cpuid) + string(name)


def frame_block_counter(cpu, records):
    """records: (key, value) pairs; key 0 and -1 are timestamps."""
    return bytes([5]) + packed(cpu) + b"".join(packed(k) + packed(v) for k, v in records)


def frame_external(fd, data):
    return bytes([10]) + packed(fd) + bytes(data)


def frame_proc(records, device_no=0):
    return bytes([11]) + packed(device_no) + b"".join(records)


def frame_perf_data(blocks):
    """blocks: (device_no, bytes of packed perf words)."""
    return bytes([12]) + b"".join(packed(cpu) + u32(len(b)) + bytes(b) for cpu, b in blocks)


def frame_spe_aux(device_no, offset, data):
    return bytes([14]) + packed(device_no) + packed(offset) + packed(len(data)) + bytes(data)


def frame_perf_sync_thread(device_no, pid, tid, freq, points):
    """points: (clock_monotonic_raw, vcount) pairs."""
    return (bytes([15]) + packed(device_no) + packed(pid) + packed(tid) + packed(freq) +
            b"".join(packed(raw) + packed(vcount) for raw, vcount in points))


def frame_metadata(records):
    return bytes([16]) + b"".join(packed(k) + c_string(v) for k, v in records)


# ---- proc records ----

def proc_pea(attr_bytes, key):
    """attr_bytes: the kernel's perf_event_attr as stored (type and size first)."""
    return packed(1) + bytes(attr_bytes) + packed(key)


def proc_keys(pairs):
    return packed(2) + packed(len(pairs)) + b"".join(packed(i) + packed(k) for i, k in pairs)


def proc_tracepoint_format(text):
    return packed(3) + c_string(text)


def proc_memmap(pid, tid, maps):
    return packed(4) + packed(pid) + packed(tid) + c_string(maps)


def proc_comm(pid, tid, image, comm, ppid=None):
    body = packed(5) + packed(pid) + packed(tid)
    if ppid is not None:
        body += packed(ppid)
    return body + c_string(image) + c_string(comm)


def proc_legacy_keys(keys, read_words):
    return (packed(6) + packed(len(keys)) + b"".join(packed(k) for k in keys) +
            b"".join(struct.pack("<Q", w & ((1 << 64) - 1)) for w in read_words))


def proc_online(timestamp, device_no):
    return packed(7) + packed(timestamp) + packed(device_no)


def proc_offline(timestamp, device_no):
    return packed(8) + packed(timestamp) + packed(device_no)


def proc_kallsyms(text):
    return packed(9) + c_string(text)


def proc_counter(timestamp, entries, terminated=True):
    body = packed(10) + packed(timestamp) + b"".join(packed(d) + packed(k) + packed(v) for d, k, v in entries)
    return body + (packed(-1) if terminated else b"")


def proc_header_page(text):
    return packed(11) + c_string(text)


def proc_header_event(text):
    return packed(12) + c_string(text)


def proc_metric_event_key(metric_key, event_code, event_key, type_):
    return packed(13) + packed(metric_key) + packed(event_code) + packed(event_key) + packed(type_)


def proc_kernel_build_id(build_id, module=None):
    if module is None:
        return packed(14) + string(build_id)
    return packed(15) + string(module) + string(build_id)


# ---- perf records (every 64-bit word one packed integer) ----

def perf_words(words):
    return b"".join(packed(w) for w in words)


def perf_record(type_, misc, words, size=None):
    """A kernel perf record: header word then its body words."""
    if size is None:
        size = 8 * (len(words) + 1)
    header = (type_ & 0xFFFFFFFF) | ((misc & 0xFFFF) << 32) | ((size & 0xFFFF) << 48)
    return perf_words([header] + list(words))


# ---- capture directory ----

def _xml_attributes(pairs):
    return "".join(' %s="%s"' % (k, str(v).replace("&", "&amp;").replace('"', "&quot;").replace("<", "&lt;"))
                   for k, v in pairs.items())


def write_capture(directory, frames, protocol=960, frames_per_file=None, session_xml=None, target_name="test",
                  cores=1, counters=(), events_xml=None, clusters=None, spe_sources=(), cluster_ids=None):
    """Writes the capture. `counters`: dicts of <counter> attributes for
    captured.xml (key, type, event, ...); `events_xml`: the text of events.xml
    (an empty catalogue when None); `clusters`: cluster name per CPU for
    counters.xml (one cluster "cpu" for every core when None); `spe_sources`:
    (key, id) of the SPE sources captured.xml lists (events.xml must
    describe each id); `cluster_ids`: the id of each cluster name (numbered
    from 0 in order of first use when None)."""
    os.makedirs(directory, exist_ok=True)
    counter_lines = "".join("    <counter%s/>\n" % _xml_attributes(c) for c in counters)
    counter_lines += "".join("    <spe%s/>\n" % _xml_attributes({"key": key, "id": spe_id})
                             for key, spe_id in spe_sources)
    with open(os.path.join(directory, "captured.xml"), "w") as f:
        f.write('<?xml version="1.0" encoding="UTF-8"?>\n'
                f'<captured version="1" type="perf" protocol="{protocol}">\n'
                f'  <target{_xml_attributes({"name": target_name, "os": "Linux", "cores": cores})}/>\n'
                f'  <counters>\n{counter_lines}  </counters>\n'
                '</captured>\n')
    with open(os.path.join(directory, "events.xml"), "w") as f:
        f.write(events_xml if events_xml is not None else '<?xml version="1.0"?>\n<events>\n</events>\n')
    names = clusters if clusters is not None else ["cpu"] * cores
    cluster_ids = dict(cluster_ids) if cluster_ids is not None else {}
    for name in names:
        cluster_ids.setdefault(name, len(cluster_ids))
    with open(os.path.join(directory, "counters.xml"), "w") as f:
        f.write('<?xml version="1.0"?>\n<counters>\n')
        for name, cluster in cluster_ids.items():
            f.write('  <cluster%s/>\n' % _xml_attributes({"id": cluster, "name": name}))
        for cpu, name in enumerate(names):
            f.write('  <cpu%s/>\n' % _xml_attributes({"id": cpu, "cluster": cluster_ids[name]}))
        f.write('</counters>\n')
    if session_xml is not None:
        with open(os.path.join(directory, "session.xml"), "w") as f:
            f.write(session_xml)
    chunks = [frames] if not frames_per_file else [frames[i:i + frames_per_file]
                                                   for i in range(0, len(frames), frames_per_file)]
    for index, chunk in enumerate(chunks):
        with open(os.path.join(directory, "%010d" % index), "wb") as f:
            for frame in chunk:
                f.write(u32(len(frame)) + frame)

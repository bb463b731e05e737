#!/usr/bin/env python3
"""Hand-made inference-timeline streams: stream metadata records, directory
packets and timeline message packets, written with struct from the stream's
tables. Nothing here comes from the inference library itself.

Run as a program it writes every named fixture of FIXTURES into a folder, one
<name>.bin each:  timeline_fixtures.py <folder>
The functions are also imported by the fuzz corpus writer."""

import os
import struct
import sys

DIRECTORY_ID = 0x04000000  # family 1, packet 0
MESSAGE_ID = 0x04010000    # family 1, packet 1
MAGIC = 0x45495434


def u8(v):
    return struct.pack('<B', v)


def u32(v):
    return struct.pack('<I', v & 0xFFFFFFFF)


def u64(v):
    return struct.pack('<Q', v & 0xFFFFFFFFFFFFFFFF)


def header_word(family, packet_id, low=0):
    return ((family & 0x3F) << 26) | ((packet_id & 0x3FF) << 16) | (low & 0xFFFF)


def padded(length):
    """Bytes of a text field whose length word is `length`."""
    return 4 * ((length + 3) // 4)


# --- SwTrace strings and declarations ---------------------------------------

def swtrace_string(text, length=None):
    """The length word (text bytes plus the terminator unless given) and the
    text with its terminator, zero-padded to whole words."""
    if length is None:
        length = len(text) + 1
    field = text + b'\0'
    field += b'\0' * (padded(len(text) + 1) - len(field))
    return u32(length) + field


def declaration(decl_id, name=b'', ui_name=b'', arg_types=b'', arg_names=b''):
    return (u32(decl_id) + swtrace_string(name) + swtrace_string(ui_name) + swtrace_string(arg_types)
            + swtrace_string(arg_names))


# The five message kinds as the library declares them.
TIMELINE_DECLARATIONS = [
    declaration(0, b'declareLabel', b'declare label', b'ps', b'guid,value'),
    declaration(1, b'declareEntity', b'declare entity', b'p', b'guid'),
    declaration(2, b'declareEventClass', b'declare event class', b'pp', b'guid,nameGuid'),
    declaration(3, b'declareRelationship', b'declare relationship', b'Ipppp',
                b'relationshipType,relationshipGuid,headGuid,tailGuid,attributeGuid'),
    declaration(4, b'declareEvent', b'declare event', b'@tp', b'timestamp,threadId,eventGuid'),
]


def directory_data(declarations, stream_version=0, pointer_bytes=8, thread_id_bytes=4, count=None):
    if count is None:
        count = len(declarations)
    return u8(stream_version) + u8(pointer_bytes) + u8(thread_id_bytes) + u32(count) + b''.join(declarations)


# --- timeline messages -------------------------------------------------------

def label(label_id, name, length=None):
    """declaration id 0: the id, the name length counting its terminator and
    the name field padded to whole words. A given `length` is written in
    place of the name's own; the field stays the name's (none for 0)."""
    field = name + b'\0' * (padded(len(name) + 1) - len(name))
    if length is None:
        length = len(name) + 1
    elif length == 0:
        field = b''
    return u32(0) + u64(label_id) + u32(length) + field


def entity(entity_id):
    return u32(1) + u64(entity_id)


def event_class(class_id, name_id):
    return u32(2) + u64(class_id) + u64(name_id)


def relationship(kind, rel_id, head_id, tail_id, attribute_id):
    return u32(3) + u32(kind) + u64(rel_id) + u64(head_id) + u64(tail_id) + u64(attribute_id)


def event(timestamp, thread_id, event_id, width=4):
    if width == 4:
        tid = u32(thread_id)
    elif width == 8:
        tid = u64(thread_id)
    else:
        tid = bytes([0xA5]) * width
    return u32(4) + u64(timestamp) + tid + u64(event_id)


# --- stream blocks -----------------------------------------------------------

def packet(family, packet_id, data, length=None):
    """One stream block: the header word, the data length (the data's unless
    given) and the data."""
    if length is None:
        length = len(data)
    return u32(header_word(family, packet_id)) + u32(length) + data


def directory_packet(data):
    return packet(1, 0, data)


def message_packet(data):
    return packet(1, 1, data)


def metadata(entries=((DIRECTORY_ID, 1), (MESSAGE_ID, 2)), header=0, magic=MAGIC, table_offset=36,
             count=None, size=None, pad=0, offset_field=None):
    """A stream metadata record: 8-byte header, magic, 28 uninterpreted bytes,
    the version table offset T (from the data's start) and the version table
    at T. `size` overrides the data length field, `offset_field` the offset
    written (the table stays at `table_offset`)."""
    if count is None:
        count = len(entries)
    if offset_field is None:
        offset_field = table_offset
    data = u32(magic) + bytes(range(1, 29)) + u32(offset_field)
    data += b'\0' * max(0, table_offset - len(data))
    data += u32((count << 16) | 0x1234)
    for ident, version in entries:
        data += u32(ident) + u32(version)
    data += b'\0' * pad
    return u32(header) + u32(len(data) if size is None else size) + data


def network_stream():
    """A whole stream: the metadata, a directory packet with the five
    declarations and two message packets with one message of each kind."""
    blocks = [metadata(), directory_packet(directory_data(TIMELINE_DECLARATIONS, thread_id_bytes=8))]
    blocks.append(message_packet(label(100, b'network') + label(101, b'type') + entity(7)
                                 + relationship(3, 200, 7, 100, 101)))
    blocks.append(message_packet(event_class(300, 102) + event(1000, 0x1122334455, 400, width=8)
                                 + relationship(1, 201, 7, 400, 300)))
    return blocks


class Labels:
    """Label ids by text, numbered from 1000 on as they are first used; each
    new one is a label message of the packet being built."""

    def __init__(self):
        self.ids = {}

    def __call__(self, text, out):
        if text not in self.ids:
            self.ids[text] = 1000 + len(self.ids)
            out.append(label(self.ids[text], text.encode()))
        return self.ids[text]


def inference_stream():
    """A whole stream of one inference: network 17 "net" of process 1234
    started at 1000; layers 20 "A" and 21 "B" connected both ways; workload 30
    (backend CpuRef) of A and 31 "wb" of B; inference 40 from 2000 to 3000
    with execution 50 on workload 30 (2100 to 2500) and 51 on workload 31
    (2200 to 2600)."""
    labels = Labels()
    relationship_ids = iter(range(5000, 6000))
    event_ids = iter(range(7000, 8000))

    def prop(out, head, attribute, value):
        out.append(relationship(3, next(relationship_ids), head, labels(value, out), labels(attribute, out)))

    def link(out, kind, head, tail):
        out.append(relationship(0, next(relationship_ids), head, tail, labels(kind, out)))

    def life(out, head, kind, ts):
        event_id = next(event_ids)
        out.append(event(ts, 1234, event_id, width=8))
        out.append(relationship(1, next(relationship_ids), head, event_id, 900 if kind == 'start' else 901))

    classes = []
    classes.append(event_class(900, labels('start_of_life', classes)))
    classes.append(event_class(901, labels('end_of_life', classes)))

    network = []
    prop(network, 17, 'type', 'network')
    prop(network, 17, 'name', 'net')
    prop(network, 17, 'processId', '1234')
    life(network, 17, 'start', 1000)

    layers = []
    for layer_id, name in ((20, 'A'), (21, 'B')):
        prop(layers, layer_id, 'type', 'layer')
        prop(layers, layer_id, 'name', name)
        link(layers, 'child', 17, layer_id)
    link(layers, 'connection', 20, 21)
    link(layers, 'connection', 21, 20)
    prop(layers, 30, 'type', 'workload')
    prop(layers, 30, 'backendId', 'CpuRef')
    link(layers, 'child', 20, 30)
    prop(layers, 31, 'type', 'workload')
    prop(layers, 31, 'name', 'wb')
    link(layers, 'child', 21, 31)

    run = []
    prop(run, 40, 'type', 'inference')
    link(run, 'execution_of', 17, 40)
    life(run, 40, 'start', 2000)
    for execution_id, workload_id in ((50, 30), (51, 31)):
        prop(run, execution_id, 'type', 'workload_execution')
        link(run, 'execution_of', workload_id, execution_id)
        link(run, 'child', 40, execution_id)
    life(run, 50, 'start', 2100)
    life(run, 51, 'start', 2200)
    life(run, 50, 'end', 2500)
    life(run, 51, 'end', 2600)
    life(run, 40, 'end', 3000)

    return [metadata(), directory_packet(directory_data(TIMELINE_DECLARATIONS, thread_id_bytes=8))] + [
        message_packet(b''.join(messages)) for messages in (classes, network, layers, run)]


def fixtures():
    f = {}
    # Stream metadata.
    good = metadata()
    f['metadata-good'] = good
    f['metadata-43-bad-header'] = metadata(header=5)[:43]
    f['metadata-44-header-1'] = metadata(header=1, table_offset=36, entries=())[:44]
    f['metadata-swapped-magic'] = metadata(magic=0x34544945)
    f['metadata-bad-magic'] = metadata(magic=0x45495435)
    f['metadata-size-short'] = good[:-1]
    f['metadata-size-long'] = good + b'\0'
    # The data is 56 bytes: T + 4 is one past it.
    f['metadata-offset-past'] = metadata(offset_field=53)
    f['metadata-count-past'] = metadata(count=3)
    f['metadata-count-zero'] = metadata(count=0)
    f['metadata-only-directory'] = metadata(entries=((DIRECTORY_ID, 1),))
    f['metadata-only-message'] = metadata(entries=((MESSAGE_ID, 2),))
    # The table header is the last word of the data: offset L - 4, count 0.
    f['metadata-offset-last-word'] = metadata(entries=(), count=0)
    f['metadata-reversed-unrelated'] = metadata(
        entries=((0x00010000, 9), (MESSAGE_ID, 7), (0x08000000, 8), (DIRECTORY_ID, 6)))
    f['metadata-repeated'] = metadata(entries=((DIRECTORY_ID, 1), (MESSAGE_ID, 2), (DIRECTORY_ID, 11)))
    f['metadata-later-table'] = metadata(table_offset=60, pad=12)

    # Directory packets (whole blocks).
    f['directory-five'] = directory_packet(directory_data(TIMELINE_DECLARATIONS, thread_id_bytes=4))
    f['directory-two'] = directory_packet(directory_data(TIMELINE_DECLARATIONS[:2], thread_id_bytes=4))
    f['directory-count-zero'] = directory_packet(directory_data([], stream_version=3, pointer_bytes=8,
                                                                thread_id_bytes=8) + b'\0')
    f['directory-seven-bytes'] = directory_packet(directory_data([], thread_id_bytes=4))
    f['directory-width-8-one'] = directory_packet(
        directory_data([declaration(9, b'second', b'second kind', b'p', b'guid')], stream_version=2,
                       thread_id_bytes=8))
    # The second string's length passes the check against the data length but
    # its text runs past the data.
    first = declaration(0, b'declareLabel', b'declare label', b'ps', b'guid,value')
    overrun = u32(1) + swtrace_string(b'name') + u32(60) + b'abcd'
    f['directory-second-overruns'] = directory_packet(directory_data([first, overrun], thread_id_bytes=8))

    # Timeline message packets (whole blocks).
    f['messages-label-entity-class'] = message_packet(label(1, b'abc') + entity(2) + event_class(3, 1))
    # One message of each kind alone, for cutting.
    f['messages-label-abc'] = message_packet(label(1, b'abc'))
    f['messages-entity'] = message_packet(entity(0x1122334455667788))
    f['messages-event-class'] = message_packet(event_class(3, 1))
    f['messages-relationship'] = message_packet(relationship(7, 10, 11, 12, 13))
    f['messages-event-width-4'] = message_packet(event(1000, 0x89ABCDEF, 5, width=4))
    f['messages-event-width-8'] = message_packet(event(1000, 0x0123456789ABCDEF, 5, width=8))
    # A message and an entity after it, which shows where the first one ended.
    for width in (3, 4, 8, 16):
        f['messages-event-width-%d-entity' % width] = message_packet(
            event(1000, 0x0123456789ABCDEF, 5, width=width) + entity(99))
    f['messages-label-length-1-entity'] = message_packet(label(8, b'') + entity(99))
    f['messages-label-length-5-entity'] = message_packet(label(8, b'ab\0d') + entity(99))
    f['messages-label-length-0-entity'] = message_packet(label(8, b'', length=0) + entity(99))
    f['messages-three-events'] = message_packet(event(10, 1, 1) + event(20, 2, 2) + event(30, 3, 3))
    f['messages-declaration-5'] = message_packet(u32(5) + u64(1) + entity(99))
    f['messages-declaration-255'] = message_packet(u32(255) + u64(1) + entity(99))
    # A name length that runs past the data.
    f['messages-label-name-past'] = message_packet(label(8, b'abc', length=40))
    f['messages-seven-bytes'] = message_packet(b'\x01\0\0\0\x02\0\0')

    # Blocks the reader refuses.
    f['packet-seven-bytes'] = b'\0\0\x01\x04\x10\0\0'
    f['packet-length-one-below'] = packet(1, 1, entity(1), length=11)
    f['packet-family-1-id-2'] = packet(1, 2, entity(1))
    f['packet-family-0'] = packet(0, 1, entity(1))
    f['packet-length-zero'] = message_packet(b'')

    for i, block in enumerate(network_stream()):
        f['stream-%d' % i] = block
    for i, block in enumerate(inference_stream()):
        f['inference-%d' % i] = block
    return f


def main(argv):
    if len(argv) != 2:
        sys.stderr.write('usage: timeline_fixtures.py <folder>\n')
        return 2
    os.makedirs(argv[1], exist_ok=True)
    for name, data in fixtures().items():
        with open(os.path.join(argv[1], name + '.bin'), 'wb') as out:
            out.write(data)
    return 0


if __name__ == '__main__':
    sys.exit(main(sys.argv))

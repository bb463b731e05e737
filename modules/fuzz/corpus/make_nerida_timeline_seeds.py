#!/usr/bin/env python3
"""Writes the seeds of nerida_timeline_fuzzer into corpus/nerida_timeline.

Each seed is a run of blocks, each a little-endian u32 byte count and the
block; the first accepted block is the stream metadata. The blocks come from
the hand-made stream fixtures of the pipe library's tests. A seed's name
starts with the outcome of its first refused block: ok, codec (the stream
reader's codec error) or pipe (the pipe library's exception)."""

import os
import struct
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, '..', '..', '..', 'nerida-pipe', 'profiling', 'common', 'testdata'))

import timeline_fixtures as tf  # noqa: E402


def framed(blocks):
    return b''.join(struct.pack('<I', len(b)) + b for b in blocks)


def main():
    out = os.path.join(HERE, 'nerida_timeline')
    os.makedirs(out, exist_ok=True)
    for name in os.listdir(out):
        if name.endswith('.bin'):
            os.remove(os.path.join(out, name))
    f = tf.fixtures()
    good = f['metadata-good']
    seeds = {}
    stream = tf.network_stream()
    seeds['ok-network-stream'] = framed(stream)
    # A whole inference, and its packets cut or in another order, for the
    # timeline consumer and entity model behind the handlers.
    inference = tf.inference_stream()
    seeds['ok-inference-stream'] = framed(inference)
    seeds['ok-inference-without-layers'] = framed(inference[:4] + inference[5:])
    seeds['ok-inference-run-twice'] = framed(inference + inference[5:])
    seeds['ok-inference-run-first'] = framed(inference[:2] + [inference[5]] + inference[2:5])
    seeds['ok-every-kind'] = framed([good, f['directory-five'], f['messages-label-entity-class'],
                                     f['messages-relationship'], f['messages-event-width-4-entity'],
                                     f['messages-label-length-1-entity'], f['messages-label-length-5-entity'],
                                     f['directory-width-8-one'], f['messages-event-width-8-entity']])
    seeds['ok-message-before-directory'] = framed([good, f['messages-entity'], f['directory-five'],
                                                   f['messages-entity']])
    seeds['ok-short-packets'] = framed([good, f['directory-seven-bytes'], f['messages-seven-bytes'],
                                        f['directory-count-zero'], f['messages-seven-bytes']])
    seeds['ok-undecodable-messages'] = framed([good, f['directory-five']] + [
        f[n] for n in ('messages-label-length-0-entity', 'messages-declaration-5', 'messages-declaration-255',
                       'messages-label-name-past', 'messages-event-width-3-entity',
                       'messages-event-width-16-entity')])
    # Each message cut at a few places, after a directory.
    for name in ('messages-label-abc', 'messages-relationship', 'messages-event-width-8'):
        whole = f[name]
        data = whole[8:]
        for cut in (5, 9, len(data) - 1):
            seeds['ok-cut-%s-%d' % (name[len('messages-'):], cut)] = framed(
                [good, f['directory-count-zero'], tf.message_packet(data[:cut])])
    for name in ('metadata-43-bad-header', 'metadata-44-header-1', 'metadata-swapped-magic', 'metadata-bad-magic',
                 'metadata-size-short', 'metadata-offset-past', 'metadata-count-past', 'metadata-count-zero',
                 'metadata-only-directory', 'metadata-offset-last-word'):
        # The refused record, then a good one: the stream starts over.
        seeds['codec-' + name] = framed([f[name], good, f['directory-five'], f['messages-entity']])
    for name in ('packet-seven-bytes', 'packet-length-one-below', 'packet-family-1-id-2', 'packet-family-0'):
        seeds['codec-' + name] = framed([good, f['directory-five'], f[name], f['messages-entity']])
    seeds['ok-metadata-variants'] = framed([f['metadata-reversed-unrelated'], f['directory-five']])
    seeds['ok-metadata-later-table'] = framed([f['metadata-later-table'], f['directory-five']])
    seeds['pipe-length-zero'] = framed([good, f['packet-length-zero'], f['directory-five'], f['messages-entity']])
    seeds['pipe-directory-overrun'] = framed([good, f['directory-five'], f['directory-second-overruns'],
                                              f['messages-event-width-4']])
    # The network stream truncated: its last block claims more than is left.
    whole = framed(stream)
    for cut in (len(whole) - 1, len(whole) - 30, len(whole) - 60):
        seeds['codec-truncated-%d' % cut] = whole[:cut]
    for name, data in seeds.items():
        with open(os.path.join(out, name + '.bin'), 'wb') as target:
            target.write(data)
    return 0


if __name__ == '__main__':
    sys.exit(main())

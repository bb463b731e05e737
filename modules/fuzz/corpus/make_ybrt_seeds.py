#!/usr/bin/env python3
"""Writes the seeds of ybrt_trace_fuzzer (corpus/ybrt_trace),
ybrt_description_fuzzer (corpus/ybrt_description) and ybrt_pidmap_fuzzer
(corpus/ybrt_pidmap). A seed's name starts with
the outcome the replay test expects: ok- or codec-."""
import lzma
import os
import struct
import sys
import zlib

here = os.path.dirname(os.path.abspath(__file__))


def header(major, minor, flags, content=0x40):
    return struct.pack('<4sBBHQQQ', b'YBRT', major, minor, 0, flags, content, 0)


def record(kind, *words):
    body = bytes([kind]) + bytes(7)
    for word in words:
        body += struct.pack('<Q', word)
    return body.ljust(32, b'\0')


records = b''.join([
    record(69, 1000) [:1] + b'\x01' + record(69, 1000)[2:],
    record(8, 0x40 | 0x01, 1234, 77),
    record(1, 0x400000) ,
    struct.pack('<BBBBHHQQ', 2, 0, 1, 1, 8, 0, 93, 0).ljust(32, b'\0'),
    struct.pack('<BBB', 5, 0, 0x10).ljust(32, b'\0'),
    record(7), record(67), record(68),
])


def xz(data):
    return lzma.compress(data, format=lzma.FORMAT_XZ, check=lzma.CHECK_CRC64,
                         filters=[{'id': lzma.FILTER_LZMA2, 'dict_size': 1 << 16}])


def big_dictionary(stream, prop):
    """The stream with its LZMA2 dictionary property replaced and the block
    header's CRC32 made right again."""
    b = bytearray(stream)
    size = (b[12] + 1) * 4
    at = b.index(b'\x21\x01', 12)
    b[at + 2] = prop
    b[12 + size - 4:12 + size] = struct.pack('<I', zlib.crc32(bytes(b[12:12 + size - 4])))
    return bytes(b)


trace_seeds = {
    'ok-raw': header(0, 12, 0) + records,
    'ok-raw-header-only': header(0, 12, 0),
    'ok-raw-v10': header(0, 10, 0, 0x41) + records,
    'ok-zlib': header(0, 12, 3) + zlib.compress(records),
    'ok-zlib-empty': header(0, 11, 3) + zlib.compress(b''),
    'ok-xz': header(0, 12, 1) + xz(records),
    'ok-xz-empty': header(0, 12, 1) + xz(b''),
    'ok-xz-dict-128MiB': header(0, 12, 1) + big_dictionary(xz(records), 30),
    'ok-v09-plain': header(0, 9, 1) + records,
    'ok-v09-xz': header(0, 9, 0) + xz(records),
    'codec-raw-incomplete': header(0, 12, 0) + records + b'\x01' * 10,
    'codec-zlib-stray-byte': header(0, 12, 3) + zlib.compress(records) + b'\0',
    'codec-xz-stray-byte': header(0, 12, 1) + xz(records) + b'\0',
    'codec-xz-two-streams': header(0, 12, 1) + xz(records) + xz(records),
    'codec-zlib-truncated': header(0, 12, 3) + zlib.compress(records)[:-6],
    'codec-xz-truncated': header(0, 12, 1) + xz(records)[:-20],
    'codec-zlib-odd-length': header(0, 12, 3) + zlib.compress(records[:-3]),
    'codec-xz-odd-length': header(0, 12, 1) + xz(records[:-3]),
    'codec-compressed-no-stream': header(0, 12, 1),
    'codec-xz-dict-1536MiB': header(0, 12, 1) + big_dictionary(xz(records), 37),
    'codec-magic-reversed': b'TRBY' + header(0, 12, 0)[4:] + records,
    'codec-version-0-8': header(0, 8, 0) + records,
    'codec-version-0-13': header(0, 13, 0) + records,
    'codec-version-1-0': header(1, 0, 0) + records,
    'codec-short-header': b'YBR',
}

core = '<core id="0" name="c" cpuid="0"><data-files><data-file>core0.ybrt</data-file></data-files></core>'


def trace_xml(clusters, rest=''):
    return ('<ybrt-trace name="t" created-on="1700000000"><clusters>' + clusters + '</clusters>' + rest +
            '</ybrt-trace>')


description_seeds = {
    'ok-xml-full': 'X' + trace_xml(
        '<cluster id="0" name="big">' + core + '<core id="1" name="d" cpuid="0x10" relativeid="2"/></cluster>'
        '<cluster id="1" name="little"/>',
        '<memory-mapping-file>core0.ybrt</memory-mapping-file><collect-linux-syscalls>true</collect-linux-syscalls>'
        '<sampling-period>0x10</sampling-period><random-jitter>1</random-jitter>'),
    'ok-xml-minimal': 'X' + trace_xml('<cluster id="0" name="a"/>'),
    'ok-xml-value-forms': 'X<ybrt-trace name="" created-on="abc"><clusters><cluster id="x" name="a">'
                          '<core id="7" name="c" cpuid="-1"/></cluster></clusters>'
                          '<sampling-period>-5</sampling-period></ybrt-trace>',
    'codec-xml-invalid': 'X<ybrt-trace',
    'codec-xml-no-root': 'X<other/>',
    'codec-xml-no-name': 'X<ybrt-trace created-on="1"><clusters/></ybrt-trace>',
    'codec-xml-no-clusters': 'X' + trace_xml(''),
    'codec-xml-duplicate-core': 'X' + trace_xml('<cluster id="0" name="a">' + core + '</cluster>'
                                                '<cluster id="1" name="b">' + core + '</cluster>'),
    'codec-xml-missing-data-file': 'X' + trace_xml('<cluster id="0" name="a">' + core.replace('core0', 'gone') +
                                                   '</cluster>'),
    'codec-xml-empty-data-file': 'X' + trace_xml('<cluster id="0" name="a"><core id="0" name="c" cpuid="0">'
                                                 '<data-files><data-file/></data-files></core></cluster>'),
    'codec-xml-directory-mapping': 'X' + trace_xml('<cluster id="0" name="a"/>',
                                                   '<pid-tid-mapping-file>.</pid-tid-mapping-file>'),
    'ok-maps-full': 'Mversion: 1\ncontexts:\n- pid: 0x10\n  mappings:\n'
                    '  - named: {start: 0x1000, size: 0x100, name: app}\n'
                    '  - relative: {start: 010, size: 4096, symbols: lib.so}\n'
                    '- exception-level: 257\n  mappings:\n  - absolute: {start: 0, size: 1, symbols: vmlinux}\n',
    'ok-maps-version-only': 'Mversion: 1\n',
    'codec-maps-not-a-map': 'M- 1\n- 2\n',
    'codec-maps-version-2': 'Mversion: 2\n',
    'codec-maps-both-keys': 'Mversion: 1\ncontexts:\n- pid: 1\n  exception-level: 1\n',
    'codec-maps-no-keys': 'Mversion: 1\ncontexts:\n- mappings: []\n',
    'codec-maps-invalid-type': 'Mversion: 1\ncontexts:\n- pid: 1\n  mappings:\n  - shared: {start: 1, size: 1}\n',
    'codec-maps-range': 'Mversion: 1\ncontexts:\n- pid: 1\n  mappings:\n'
                        '  - named: {start: 0xFFFFFFFFFFFFFFF0, size: 32, name: a}\n',
    'codec-maps-bad-number': 'Mversion: 1\ncontexts:\n- pid: -1\n',
    'codec-maps-syntax': 'Mversion: 1\ncontexts: [\n',
    'codec-unknown-kind': 'Q<ybrt-trace/>',
}


pidmap_seeds = {
    'ok-ps-padded': '    PID     TID COMMAND        \n    123     124 worker         \n      1       1 systemd        \n',
    'ok-ps-unpadded': '  PID   TID COMMAND\n    1     1 init\n    1   302 vsock-console\n',
    'ok-data-first': '1 1 systemd              \n2 5 kthreadd       \n',
    'ok-short-name': '1 2 init\n',
    'ok-utf8-name': '1 2 \u00e9t\u00e9 w\u00e9          \n',
    'ok-wrong-header': 'TID PID COMMAND\n1 2 x              \n',
    'ok-bad-first-line': 'PIDS\n3 4 later          \n',
    'ok-empty': '',
    'ok-header-only': '  PID   TID COMMAND        \n',
    'ok-no-line-end': '5 6 last-one-here-too',
    'codec-duplicate-tid': '1 7 a              \n2 7 b              \n',
}


def write_all(folder, seeds, extension):
    os.makedirs(folder, exist_ok=True)
    for name, data in seeds.items():
        if isinstance(data, str):
            data = data.encode()
        with open(os.path.join(folder, name + extension), 'wb') as out:
            out.write(data)


if __name__ == '__main__':
    write_all(os.path.join(here, 'ybrt_trace'), trace_seeds, '.bin')
    write_all(os.path.join(here, 'ybrt_description'), description_seeds, '.txt')
    write_all(os.path.join(here, 'ybrt_pidmap'), pidmap_seeds, '.txt')
    sys.exit(0)

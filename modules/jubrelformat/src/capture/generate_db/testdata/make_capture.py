#!/usr/bin/env python3
"""Writes a small capture directory for the database generation tests with
the shared capture writer: a summary frame, a metadata frame and, on request,
more data files, another protocol, no summary, application mode or no
backtrace processing."""
import argparse
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "..",
                                "pass_one", "frame_decoder", "testdata"))
from capture_writer import frame_metadata, frame_proc, frame_summary, proc_kallsyms, proc_pea, write_capture  # noqa: E402
from write_sample_capture import attr  # noqa: E402

parser = argparse.ArgumentParser()
parser.add_argument("directory")
parser.add_argument("--protocol", type=int, default=960)
parser.add_argument("--no-summary", action="store_true")
parser.add_argument("--not-system-wide", action="store_true")
parser.add_argument("--backtrace-none", action="store_true")
parser.add_argument("--data-files", default="0", help="comma-separated data file numbers to keep")
parser.add_argument("--cores", type=int, default=1)
parser.add_argument("--clusters", help="comma-separated cluster name of each core")
parser.add_argument("--cluster-ids", help="comma-separated name=id of the clusters")
parser.add_argument("--tables", action="store_true",
                    help="a proc frame with four perf attributes and kernel symbols out of address order")
args = parser.parse_args()

SAMPLE_TID = 1 << 1
SAMPLE_IDENTIFIER = 1 << 16
INHERIT = 1 << 1
INHERIT_STAT = 1 << 11
SAMPLE_ID_ALL = 1 << 18

attributes = {"perf.is_system_wide": "0" if args.not_system_wide else "1"}
frames = []
if not args.no_summary:
    frames.append(frame_summary(1_700_000_000_000_000_000, 5_000_000_000, 3_000_000_000, attributes,
                                clock_monotonic_start=4_000_000_000))
keep = [int(n) for n in args.data_files.split(",")]
# One metadata frame per data file so that every file holds a frame.
count = max(keep) + 1
frames += [frame_metadata([(0, "capsift"), (1, "suite-%d" % i)]) for i in range(count)]
per_file = [frames[:2] if not args.no_summary else frames[:1]]
rest = frames[len(per_file[0]):]
per_file += [[f] for f in rest]
if args.tables:
    # Keys 1 and 3 sample per thread; 2 is inherited without inherit_stat;
    # 4 has no thread in its samples.
    procs = [
        proc_pea(attr(SAMPLE_IDENTIFIER | SAMPLE_TID, flags=SAMPLE_ID_ALL), 1),
        proc_pea(attr(SAMPLE_IDENTIFIER | SAMPLE_TID, flags=SAMPLE_ID_ALL | INHERIT), 2),
        proc_pea(attr(SAMPLE_IDENTIFIER | SAMPLE_TID, flags=SAMPLE_ID_ALL | INHERIT | INHERIT_STAT), 3),
        proc_pea(attr(SAMPLE_IDENTIFIER, flags=SAMPLE_ID_ALL), 4),
        proc_kallsyms("ffffffff81000200 T second\n"
                      "ffffffff81000100 t first\n"
                      "ffffffff81000050 W weak\n"
                      "ffffffff81000010 D data\n"
                      "ffffffffc0000300 T module_text\t[mod]\n"
                      "ffffffff81000100 T first_alias\n"),
    ]
    per_file[0].append(frame_proc(procs))
clusters = args.clusters.split(",") if args.clusters else None
cluster_ids = None
if args.cluster_ids:
    cluster_ids = {name: int(number) for name, number in (pair.split("=") for pair in args.cluster_ids.split(","))}
write_capture(args.directory, [f for chunk in per_file for f in chunk], protocol=args.protocol,
              frames_per_file=None, cores=args.cores, clusters=clusters, cluster_ids=cluster_ids)
# Re-split by hand: file n holds chunk n.
os.remove(os.path.join(args.directory, "%010d" % 0))
for index, chunk in enumerate(per_file[:count]):
    if index not in keep:
        continue
    with open(os.path.join(args.directory, "%010d" % index), "wb") as f:
        for frame in chunk:
            f.write(len(frame).to_bytes(4, "little") + frame)
if args.backtrace_none:
    path = os.path.join(args.directory, "captured.xml")
    with open(path) as f:
        text = f.read()
    with open(path, "w") as f:
        f.write(text.replace('<captured version="1"', '<captured version="1" backtrace_processing="none"', 1))

#!/usr/bin/env python3
"""Converts a perf recording into a capture as perf_to_capture.py does, and
declares a derived CPU metric whose cycles event is the recording's first
event, so that every sample of that event is a sample of the metric.

usage: perf_metric_capture.py perf.data capture_dir [perf_to_capture options]
"""
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "..",
                                "pass_one", "frame_decoder", "testdata"))
import perf_to_capture as ptc  # noqa: E402

cw = ptc.cw
METRIC_KEY = 100
CYCLES_CODE = 0x11
CYCLES_TYPE = 1
SAMPLED_EVENT_KEY = 1

plain_frame_proc = cw.frame_proc
plain_write_capture = cw.write_capture


def frame_proc(records, device_no=0):
    records = list(records) + [cw.proc_metric_event_key(METRIC_KEY, CYCLES_CODE, SAMPLED_EVENT_KEY, CYCLES_TYPE)]
    return plain_frame_proc(records, device_no)


def write_capture(directory, frames, **options):
    options["counters"] = [{"key": METRIC_KEY, "type": "Kovra_metric_ipc", "metric": "true", "per_cpu": "true",
                            "title": "Metric", "name": "IPC"}]
    return plain_write_capture(directory, frames, **options)


cw.frame_proc = frame_proc
cw.write_capture = write_capture

if __name__ == "__main__":
    sys.argv = [sys.argv[0]] + sys.argv[1:]
    ptc.main()

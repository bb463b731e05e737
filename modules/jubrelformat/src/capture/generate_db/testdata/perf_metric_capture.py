#!/usr/bin/env python3
"""Converts a perf recording into a capture as perf_to_capture.py does, and
declares a derived CPU metric whose cycles event is the recording's first
event, so that every sample of that event is a sample of the metric.

usage: perf_metric_capture.py perf.data capture_dir [perf_to_capture options]
           [--metric NAME] [--metric-event CODE:KEY ...]

--metric names the metric counter (Kovra_metric_ipc when not given);
--metric-event adds a further event of the metric, counted by the
recording's event KEY (a number, 0x for hexadecimal codes).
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

METRIC_NAME = "Kovra_metric_ipc"
FURTHER_EVENTS = []  # (code, attribute key)
EVENT_TYPE = 0

plain_frame_proc = cw.frame_proc
plain_write_capture = cw.write_capture


def frame_proc(records, device_no=0):
    records = list(records) + [cw.proc_metric_event_key(METRIC_KEY, CYCLES_CODE, SAMPLED_EVENT_KEY, CYCLES_TYPE)]
    records += [cw.proc_metric_event_key(METRIC_KEY, code, key, EVENT_TYPE) for code, key in FURTHER_EVENTS]
    return plain_frame_proc(records, device_no)


def write_capture(directory, frames, **options):
    options["counters"] = [{"key": METRIC_KEY, "type": METRIC_NAME, "metric": "true", "per_cpu": "true",
                            "title": "Metric", "name": "IPC"}]
    return plain_write_capture(directory, frames, **options)


cw.frame_proc = frame_proc
cw.write_capture = write_capture


def take_options(argv):
    global METRIC_NAME
    rest = []
    i = 0
    while i < len(argv):
        if argv[i] == "--metric":
            METRIC_NAME = argv[i + 1]
            i += 2
        elif argv[i] == "--metric-event":
            code, key = argv[i + 1].split(":")
            FURTHER_EVENTS.append((int(code, 0), int(key, 0)))
            i += 2
        else:
            rest.append(argv[i])
            i += 1
    return rest


if __name__ == "__main__":
    sys.argv = [sys.argv[0]] + take_options(sys.argv[1:])
    ptc.main()

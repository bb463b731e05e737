#!/usr/bin/env python3
"""Writes the seed inputs of the capture description fuzzer into capture_xml/.

An input is three texts separated by NUL bytes: captured.xml (also read as
session.xml), events.xml and counters.xml. Each file name starts with the
outcome the readers must give for it: "ok", "codec" (codec error) or
"assert" (internal check); the replay test checks that outcome.
"""
import pathlib

CAPTURED = """<?xml version="1.0" encoding="UTF-8"?>
<captured version="1" type="perf" protocol="969" product_tag=" main " backtrace_processing="perf">
  <target name="board" os="Linux" cores="4" gpu_cores="6"/>
  <gpus><gpu id="0x1234"/></gpus>
  <counters>
    <counter key="1" type="ORVANEv8_Calveth_Cadlo_cnt0" event="0x11"/>
    <counter key="2" type="ORVANEv8_Calveth_Brisk_ccnt"/>
    <counter key="3" type="sched_switch" tracepoint="sched/sched_switch" regex="prev_pid=([0-9]+)"/>
    <counter key="4" type="ORVANE_Vantor-G00_CYCLES"/>
    <counter key="5" type="Vantor-Sundri_FRAGMENTS"/>
    <spe key="9" id="core-a"/>
  </counters>
</captured>
<session version="2" buffer_mode="large" sample_rate="high">
  <image path="/bin/app"/><image path="/lib/libm.so" enabled="off"/><jitdump path="jit-1.dump"/>
</session>"""

EVENTS = """<?xml version="1.0"?>
<events>
  <counter_set name="ORVANE_Vantor-G00_cnt" count="4"/>
  <category name=" Core " per_cpu="yes" supports_event_based_sampling="yes">
    <counter_set name="ORVANEv8_Calveth_Cadlo_cnt" title="Cadlo" count="6"/>
    <option_set name="widths"><option name="narrow" event_delta="0x10"/><option name="wide" event_delta="32"/></option_set>
    <event event="0x11" title="Core" name="Cycles" units="cycles" option_set="widths"/>
    <event counter="ORVANEv8_Calveth_Brisk_ccnt" title="Core" name="Clock" metric="yes"/>
  </category>
  <category name="GPU" counter_set="ORVANE_Vantor-G00_cnt">
    <event event="0x2" title="GPU" name="Cycles"/>
  </category>
  <category name="Atrace markers"><event counter="atrace_enable" title="Atrace" name="Enabled"/></category>
  <spe id="base" name="Base"/>
  <spe id="core-a" name="Core A" extends="base"/>
</events>"""

COUNTERS = """<?xml version="1.0"?>
<counters>
  <counter name="ORVANE_Vantor-G00_CYCLES"/>
  <cluster id="0" name="ORVANEv8_Calveth_Cadlo"/><cluster id="1" name="Calveth-Brisk"/>
  <cpu id="0" cluster="0"/><cpu id="1" cluster="0"/><cpu id="2" cluster="1"/><cpu id="3" cluster="1"/>
  <other_warnings>Lost events
some were lost|no title</other_warnings>
</counters>"""


def seed(captured=CAPTURED, events=EVENTS, counters=COUNTERS):
    return "\0".join([captured, events, counters]).encode("utf-8")


def replace(text, old, new):
    assert old in text, old
    return text.replace(old, new, 1)


SEEDS = {
    "ok-full-capture": seed(),
    "ok-without-events": seed(captured=replace(CAPTURED, '<spe key="9" id="core-a"/>', ""), events=""),
    "ok-one-cluster": seed(counters=replace(COUNTERS, '<cluster id="1" name="Calveth-Brisk"/>', "")),
    "ok-session-v1": seed(captured=replace(CAPTURED, 'session version="2" buffer_mode="large"',
                                           'session version="1" high_resolution="yes"')),
    "codec-captured-version": seed(captured=replace(CAPTURED, 'captured version="1"', 'captured version="2"')),
    "codec-session-attribute": seed(captured=replace(CAPTURED, 'buffer_mode="large"', 'buffer_mode="huge"')),
    "codec-events-missing-set": seed(events=replace(EVENTS, 'counter_set="ORVANE_Vantor-G00_cnt"',
                                                    'counter_set="Undefined_cnt"')),
    "codec-events-duplicate-delta": seed(events=replace(EVENTS, 'event_delta="32"', 'event_delta="16"')),
    "codec-events-spe-cycle": seed(events=replace(EVENTS, '<spe id="base" name="Base"/>',
                                                  '<spe id="base" name="Base" extends="core-a"/>')),
    "codec-counters-root": seed(counters="<cnt/>"),
    "codec-tracepoint": seed(captured=replace(CAPTURED, 'tracepoint="sched/sched_switch"',
                                              'tracepoint="sched_switch"')),
    "codec-regex": seed(captured=replace(CAPTURED, 'regex="prev_pid=([0-9]+)"', 'regex="("')),
    "codec-spe-missing": seed(captured=replace(CAPTURED, 'id="core-a"', 'id="core-z"')),
    "codec-not-xml": b"<captured version='1'>\0<events>\0<counters",
    "assert-spe-key-twice": seed(captured=replace(CAPTURED, '<spe key="9" id="core-a"/>',
                                                  '<spe key="9" id="core-a"/><spe key="9" id="base"/>')),
}


def main():
    folder = pathlib.Path(__file__).resolve().parent / "capture_xml"
    folder.mkdir(exist_ok=True)
    for name, data in SEEDS.items():
        (folder / (name + ".bin")).write_bytes(data)


if __name__ == "__main__":
    main()

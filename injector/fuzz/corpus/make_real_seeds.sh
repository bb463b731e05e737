#!/usr/bin/env bash
# Records a short run of the busy test program with few events enabled and
# small chunks, and writes its chunks as seeds "ok-real-N.bin".
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
cd "$work"
java "-XX:StartFlightRecording=filename=few.jfr,dumponexit=true,settings=$here/few_events.jfc" \
  -XX:FlightRecorderOptions=maxchunksize=1M \
  "$here/../../src/jfr_parser/testdata/Busy.java" 1500 >/dev/null
python3 "$here/split_chunks.py" few.jfr "$here/jfr_chunk/ok-real"
ls -l "$here/jfr_chunk"

#!/usr/bin/env bash
# Benchmark of the JFR reader against `jfr print --json` on a recording of
# about 100 MB made of copies of one real recording (chunks are
# self-contained, so the copies one after the other are one recording).
#   injector/bench/run_jfr_bench.sh [target MB, default 100]
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
mb="${1:-100}"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
cd "$root"
[ -f build/dev/build.ninja ] || cmake --preset dev >/dev/null
cmake --build --preset dev --target jfr_parse_bench >/dev/null
bench="$root/build/dev/injector/bench/jfr_parse_bench"

cd "$work"
java -XX:StartFlightRecording=filename=one.jfr,dumponexit=true,settings=profile \
  -XX:FlightRecorderOptions=maxchunksize=1M \
  "$root/injector/src/jfr_parser/testdata/Busy.java" 8000 >/dev/null
one=$(stat -c %s one.jfr)
copies=$(( (mb * 1024 * 1024 + one - 1) / one ))
for _ in $(seq "$copies"); do cat one.jfr; done > big.jfr
echo "recording: $(stat -c %s big.jfr) bytes, $copies copies of $one bytes"
jfr summary big.jfr | grep -E "Chunks"

measure() {  # label output command...
  local label="$1" out="$2"; shift 2
  /usr/bin/time -f "$label wall_seconds %e peak_rss_kb %M" "$@" 2> "$work/$label.time" > "$out" || true
  tail -1 "$work/$label.time"
}
measure reader "$work/reader.out" "$bench" big.jfr
cat "$work/reader.out"
measure jfr_print /dev/null jfr print --json big.jfr

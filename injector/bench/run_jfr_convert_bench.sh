#!/usr/bin/env bash
# Benchmark of the conversion into the JFR tables, on a recording of about
# 200 MB made of copies of one real recording (chunks are self-contained, so
# the copies one after the other are one recording of many chunks), against
# a decode-only walk of the same file and against `jfr print --json` of it.
#   injector/bench/run_jfr_convert_bench.sh [target MB, default 200]
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
mb="${1:-200}"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
cd "$root"
[ -f build/dev/build.ninja ] || cmake --preset dev >/dev/null
cmake --build --preset dev --target jfr_convert_bench >/dev/null
bench="$root/build/dev/injector/bench/jfr_convert_bench"

cd "$work"
java -XX:StartFlightRecording=filename=one.jfr,dumponexit=true,settings=profile \
  -XX:FlightRecorderOptions=maxchunksize=1M \
  "$root/injector/src/jfr_parser/testdata/Busy.java" 8000 >/dev/null
one=$(stat -c %s one.jfr)
copies=$(( (mb * 1024 * 1024 + one - 1) / one ))
mkdir in
for _ in $(seq "$copies"); do cat one.jfr; done > in/big.jfr
echo "recording: $(stat -c %s in/big.jfr) bytes, $copies copies of $one bytes"

measure() {  # label output command...
  local label="$1" out="$2"; shift 2
  /usr/bin/time -f "%e %M" -o "$work/$label.time" "$@" > "$out"
  read -r secs rss < "$work/$label.time"
  echo "$label wall_seconds $secs peak_rss_kb $rss"
  eval "${label}_secs=$secs; ${label}_rss=$rss"
}
measure walk "$work/walk.out" "$bench" walk in/big.jfr
cat "$work/walk.out"
events=$(awk '{print $5}' "$work/walk.out")
measure convert "$work/convert.out" "$bench" convert in out
cat "$work/convert.out"
measure jfr_print /dev/null jfr print --json in/big.jfr
du -sh out | sed 's/^/parquet output: /'

awk -v e="$events" -v w="$walk_secs" -v c="$convert_secs" -v j="$jfr_print_secs" \
    -v wr="$walk_rss" -v cr="$convert_rss" -v jr="$jfr_print_rss" 'BEGIN {
  printf "events %d\n", e
  printf "events/s: walk %.0f, convert %.0f, jfr print --json %.0f\n", e / w, e / c, e / j
  printf "convert time / walk time %.2f; jfr print time / convert time %.2f\n", c / w, j / c
  printf "peak RSS MB: walk %.0f, convert %.0f, jfr print %.0f\n", wr / 1024, cr / 1024, jr / 1024
}'

#!/usr/bin/env bash
# check_configuration.sh <preset> <folder>: configures the tree with one of
# its presets into <folder> (the configure step only, nothing is built) and
# runs the include check on that configuration. The configurations that build
# the deliverables declare targets the test build does not (static programs,
# optimised-only libraries), so the check of the test build alone cannot see
# their includes.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
src="$(cd "$here/../.." && pwd)"
preset="$1"
out="$2"
mkdir -p "$out"
if ! (cd "$src" && cmake --preset "$preset" -B "$out" >"$out/configure.log" 2>&1); then
  echo "configuring the $preset preset into $out failed:" >&2
  tail -n 40 "$out/configure.log" >&2
  exit 2
fi
exec python3 "$here/check_includes.py" --build-dir "$out" --allow "$here/allowed_includes.txt"

#!/usr/bin/env python3
"""Checks that no test asserts an upper bound on a measured time.

A bound such as `EXPECT_LT(took, 2000ms)` holds on an idle machine and fails
on a loaded one (`ctest -j16` with the sanitizers): it tests the machine,
not the code. A test shows the property that needs no clock instead (the
call returned although its peer never answers, the error says it was
cancelled, nothing was dialled), or compares the time with one measured in
the same run (`EXPECT_LT(took * 2, whole_read)`); a measurement goes to
`bench/`.

Reported: `EXPECT_`/`ASSERT_` `LT`/`LE` whose bound (the second argument), or
`GT`/`GE` whose first argument, holds a fixed duration (`2000ms`, `1s`,
`std::chrono::seconds(5)`, `milliseconds{300}`), and those that compare a
measured time (`took`, `elapsed`, `waited`, `seconds`, `.count()`, a
clock's `now()`) with a plain number. A comparison of times that no clock
measured (two stamps of one certificate) says so on its line or the line
before: `// not a timing bound: <why>`. Exit status 0 when none is found,
1 otherwise.
"""

import os
import re
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from treerules import run_check  # noqa: E402

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "includecheck"))
from check_includes import blank_comments  # noqa: E402

ASSERT_RE = re.compile(r"\b(?:EXPECT|ASSERT)_(LT|LE|GT|GE)\s*\(")
RAW_STRING_RE = re.compile(r'R"([^(\s"\\]{0,16})\((.*?)\)\1"', re.DOTALL)
STRING_RE = re.compile(r'"(?:\\.|[^"\\\n])*"|\'(?:\\.|[^\'\\\n])+\'')
# A fixed duration: a chrono literal, or a duration made from a number.
LITERAL_RE = re.compile(r"(?<![\w.])\d[\d']*(?:\.\d+)?(?:h|min|s|ms|us|ns)\b")
DURATION_RE = re.compile(
    r"\b(?:hours|minutes|seconds|milliseconds|microseconds|nanoseconds|duration\s*<[^;()]*>)\s*[({]\s*[\d.]")
# A measured time, and a plain number to hold it to.
MEASURED_RE = re.compile(
    r"\b(?:took|elapsed|waited|seconds|millis|ms|duration)\b|(?:\.|->)\s*count\s*\(\s*\)|\bnow\s*\(\s*\)")
NUMBER_RE = re.compile(r"^\s*[-+]?\d[\d']*(?:\.\d*)?(?:e[-+]?\d+)?[fFuUlL]*\s*$")
MARKER = "not a timing bound:"


def _blank(m):
    return re.sub(r"[^\n]", " ", m.group(0))


def code_of(text):
    """The text with comments and string literals blanked, offsets kept."""
    text = blank_comments(text)
    text = RAW_STRING_RE.sub(_blank, text)
    return STRING_RE.sub(lambda m: '"' + _blank(m)[1:-1] + '"' if m.group(0)[0] == '"' else _blank(m), text)


def arguments(code, start):
    """The top-level arguments of the call whose '(' is at code[start-1]."""
    depth, parts, begin = 0, [], start
    for i in range(start, len(code)):
        ch = code[i]
        if ch in "([{":
            depth += 1
        elif ch in ")]}":
            if depth == 0:
                parts.append(code[begin:i])
                return parts
            depth -= 1
        elif ch == "," and depth == 0:
            parts.append(code[begin:i])
            begin = i + 1
    return None


def fixed_duration(expr):
    return bool(LITERAL_RE.search(expr) or DURATION_RE.search(expr))


def is_upper_bound(kind, args):
    if args is None or len(args) < 2:
        return False
    first, second = args[0], ",".join(args[1:])
    measured, bound = (first, second) if kind in ("LT", "LE") else (second, first)
    if fixed_duration(bound):
        return True
    # A ratio (`cpu / wall`) is measured against its own run.
    return bool(MEASURED_RE.search(measured)) and "/" not in measured and bool(NUMBER_RE.match(bound))


def timing_bounds(path):
    """[line] of each upper bound on a measured time in a file."""
    try:
        with open(path, encoding="utf-8", errors="replace") as f:
            text = f.read()
    except OSError:
        return []
    if not re.search(r"_(?:LT|LE|GT|GE)\s*\(", text):
        return []
    raw_lines = text.split("\n")
    code = code_of(text)
    found = []
    for m in ASSERT_RE.finditer(code):
        if not is_upper_bound(m.group(1), arguments(code, m.end())):
            continue
        line = code.count("\n", 0, m.start()) + 1
        near = raw_lines[max(0, line - 2):line]
        if any(MARKER in ln and ln.split(MARKER, 1)[1].strip() for ln in near):
            continue
        found.append(line)
    return found


def main(argv=None):
    return run_check(argv, __doc__.splitlines()[0], timing_bounds,
                     "an upper bound on a measured time"
                     "\n    fix: show what needs no clock (the call returned although the peer never answers),"
                     " or compare with a time measured in the same run; measure speed in bench/",
                     "timing bounds: {} upper bound(s) on a measured time")


if __name__ == "__main__":
    sys.exit(main())

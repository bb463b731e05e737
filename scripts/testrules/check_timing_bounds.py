#!/usr/bin/env python3
"""Checks that no test asserts an upper bound on a measured time.

A bound such as `EXPECT_LT(took, 2000ms)` holds on an idle machine and fails
on a loaded one (`ctest -j16` with the sanitizers): it tests the machine,
not the code. A test shows the property that needs no clock instead (the
call returned although its peer never answers, the error says it was
cancelled, nothing was dialled), or compares the time with one measured in
the same run (`EXPECT_LT(took * 2, whole_read)`); a measurement goes to
`bench/`.

Reported, wherever a test states that a measured time stays under a fixed
bound:
  * `EXPECT_`/`ASSERT_` `LT`/`LE` whose bound (the second argument), or
    `GT`/`GE` whose first argument, holds a fixed duration (`2000ms`, `1s`,
    `std::chrono::seconds(5)`, `milliseconds{300}`), and those that compare a
    measured time (`took`, `elapsed`, `waited`, `latency`, `seconds`, a name
    ending in `_ms`/`Ms` and the like, `.count()`, a clock's `now()`) with a
    plain number or a named constant (`kLimit`, `kRunLockTimeout / 2`);
  * the same comparison written inside `EXPECT_TRUE`/`ASSERT_TRUE`
    (`took < 2s`) or, turned round, `EXPECT_FALSE`/`ASSERT_FALSE`;
  * `EXPECT_THAT`/`ASSERT_THAT` with the matchers `Lt` and `Le`;
  * an `if` whose condition is such a comparison turned round and whose
    statement fails the test (`if (took > 1s) FAIL()`, `ADD_FAILURE()`).
A comparison of times that no clock measured (two stamps of one
certificate) says so on its line or the line before:
`// not a timing bound: <why>`. Exit status 0 when none is found,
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
# A comparison stated as a truth, a matcher, or a condition that fails the test.
TRUTH_RE = re.compile(r"\b(?:EXPECT|ASSERT)_(TRUE|FALSE)\s*\(")
THAT_RE = re.compile(r"\b(?:EXPECT|ASSERT)_THAT\s*\(")
MATCHER_RE = re.compile(r"^\s*(?:(?:::)?testing::)?(Lt|Le|Gt|Ge)\s*\(")
IF_RE = re.compile(r"\bif\s*\(")
FAILS_RE = re.compile(r"^\s*\{?\s*(?:FAIL|ADD_FAILURE|GTEST_FAIL)\s*\(")
# A comparison operator of an expression: `<`/`>` with space around (a
# template's angle brackets have none), `<=`, `>=`; not `<<`, `>>`, `->`.
COMPARE_RE = re.compile(r"(?<![<>=!-])(<=|>=|\s<\s|\s>\s)(?![<>=])")
RAW_STRING_RE = re.compile(r'R"([^(\s"\\]{0,16})\((.*?)\)\1"', re.DOTALL)
STRING_RE = re.compile(r'"(?:\\.|[^"\\\n])*"|\'(?:\\.|[^\'\\\n])+\'')
# A fixed duration: a chrono literal, or a duration made from a number.
LITERAL_RE = re.compile(r"(?<![\w.])\d[\d']*(?:\.\d+)?(?:h|min|s|ms|us|ns)\b")
DURATION_RE = re.compile(
    r"\b(?:hours|minutes|seconds|milliseconds|microseconds|nanoseconds|duration\s*<[^;()]*>)\s*[({]\s*(?:[\d.]|k[A-Z])")
# A measured time, and a plain number or named constant to hold it to.
MEASURED_RE = re.compile(
    r"\b(?:took|elapsed|waited|seconds|millis|ms|duration)\b"
    r"|\b\w*(?:[Tt]ook|[Ee]lapsed|[Ww]aited|[Ll]atency|[Dd]uration)\w*"
    r"|\b\w+(?:_(?:s|ms|us|ns|sec|secs|seconds|millis|micros|nanos)|[a-z](?:Ms|Us|Ns|Secs|Seconds|Millis|Micros))\b"
    r"|(?:\.|->)\s*count\s*\(\s*\)|\bnow\s*\(\s*\)")
NUMBER_RE = re.compile(r"^\s*[-+]?\d[\d']*(?:\.\d*)?(?:e[-+]?\d+)?[fFuUlL]*\s*$")
# A bound of named constants (`kLimit`, `kRunLockTimeout / 2`), numbers and
# arithmetic: fixed, however it is spelled.
CONSTANT_RE = re.compile(r"^[\s()]*(?:(?:::)?(?:std::)?(?:chrono::)?k[A-Z]\w*|\d[\d'.]*\w*)"
                         r"(?:[\s()]*[-+*/][\s()]*(?:(?:::)?(?:std::)?(?:chrono::)?k[A-Z]\w*|\d[\d'.]*\w*))*[\s()]*$")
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


def holds_under(measured, bound):
    """Whether `measured < bound` (or <=) holds a measured time to a fixed
    bound."""
    if fixed_duration(bound):
        return True
    # A ratio (`cpu / wall`) is measured against its own run.
    if not MEASURED_RE.search(measured) or "/" in measured:
        return False
    return bool(NUMBER_RE.match(bound) or CONSTANT_RE.match(bound))


def is_upper_bound(kind, args):
    if args is None or len(args) < 2:
        return False
    first, second = args[0], ",".join(args[1:])
    measured, bound = (first, second) if kind in ("LT", "LE") else (second, first)
    return holds_under(measured, bound)


def comparison(expr):
    """(left, operator, right) of an expression's one top-level comparison,
    or None."""
    depth, spans = 0, []
    for i, ch in enumerate(expr):
        if ch in "([{":
            depth += 1
        elif ch in ")]}":
            depth -= 1
        elif depth == 0 and ch in "<>":
            spans.append(i)
    for m in COMPARE_RE.finditer(expr):
        op = m.group(1).strip()
        at = m.start(1) + (len(m.group(1)) - len(m.group(1).lstrip()))
        if at in spans:
            return expr[:at], op, expr[at + len(op):]
    return None


def asserts_under(expr, holds):
    """Whether asserting `expr` (holds=True) or its negation (False) holds a
    measured time to a fixed upper bound."""
    found = comparison(expr)
    if found is None:
        return False
    left, op, right = found
    if (op in ("<", "<=")) == holds:
        return holds_under(left, right)
    return holds_under(right, left)





def timing_bounds(path):
    """[line] of each upper bound on a measured time in a file."""
    try:
        with open(path, encoding="utf-8", errors="replace") as f:
            text = f.read()
    except OSError:
        return []
    if not re.search(r"_(?:LT|LE|GT|GE|TRUE|FALSE|THAT)\s*\(|FAIL", text):
        return []
    raw_lines = text.split("\n")
    code = code_of(text)
    found = []
    starts = []
    for m in ASSERT_RE.finditer(code):
        if is_upper_bound(m.group(1), arguments(code, m.end())):
            starts.append(m.start())
    for m in TRUTH_RE.finditer(code):
        args = arguments(code, m.end())
        if args and asserts_under(",".join(args), m.group(1) == "TRUE"):
            starts.append(m.start())
    for m in THAT_RE.finditer(code):
        args = arguments(code, m.end())
        if not args or len(args) < 2:
            continue
        matcher = ",".join(args[1:])
        mm = MATCHER_RE.match(matcher)
        if mm and mm.group(1) in ("Lt", "Le"):
            inner = arguments(matcher, mm.end())
            if inner and holds_under(args[0], ",".join(inner)):
                starts.append(m.start())
    for m in IF_RE.finditer(code):
        args = arguments(code, m.end())
        if not args:
            continue
        end = m.end() + sum(len(a) for a in args) + len(args)  # past the closing ')'
        if FAILS_RE.match(code[end:end + 200]) and asserts_under(",".join(args), False):
            starts.append(m.start())
    for start in sorted(set(starts)):
        line = code.count("\n", 0, start) + 1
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

#!/usr/bin/env python3
"""Checks that every GTEST_SKIP() of the tree's tests says why.

A skipped case is reported as skipped with the text streamed into
GTEST_SKIP(): without one, a run that skips a case on a machine without
root, a second user, perf or a JVM does not say what it lacked. Reports each
`GTEST_SKIP();` (and `GTEST_SKIP() << "";`) with its file and line; exit
status 0 when there is none, 1 otherwise.
"""

import os
import re
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from treerules import run_check  # noqa: E402

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "includecheck"))
from check_includes import blank_comments  # noqa: E402

# The skip, then nothing but empty string literals streamed into it, then the
# end of the statement.
BARE_SKIP_RE = re.compile(r'\bGTEST_SKIP\s*\(\s*\)(?:\s*<<\s*""\s*)*\s*;')


def bare_skips(path):
    """[line] of each GTEST_SKIP() without a reason in a file."""
    try:
        with open(path, encoding="utf-8", errors="replace") as f:
            text = f.read()
    except OSError:
        return []
    if "GTEST_SKIP" not in text:
        return []
    text = blank_comments(text)
    return [text.count("\n", 0, m.start()) + 1 for m in BARE_SKIP_RE.finditer(text)]


def main(argv=None):
    return run_check(argv, __doc__.splitlines()[0], bare_skips,
                     "GTEST_SKIP() without a reason"
                     "\n    fix: say what the case lacks, GTEST_SKIP() << \"needs root to start sshd\";",
                     "skip reasons: {} GTEST_SKIP() without a reason")


if __name__ == "__main__":
    sys.exit(main())

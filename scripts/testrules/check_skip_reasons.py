#!/usr/bin/env python3
"""Checks that every GTEST_SKIP() of the tree's tests says why.

A skipped case is reported as skipped with the text streamed into
GTEST_SKIP(): without one, a run that skips a case on a machine without
root, a second user, perf or a JVM does not say what it lacked. Reports each
`GTEST_SKIP();` (and `GTEST_SKIP() << "";`) with its file and line; exit
status 0 when there is none, 1 otherwise.
"""

import argparse
import os
import re
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "includecheck"))
from check_includes import SKIPPED_DIRS, SOURCE_EXTENSIONS, HEADER_EXTENSIONS, blank_comments  # noqa: E402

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


def tree_files(root):
    for folder, dirs, files in os.walk(root):
        dirs[:] = sorted(d for d in dirs if d not in SKIPPED_DIRS and not d.startswith(".")
                         and not os.path.isfile(os.path.join(folder, d, "CMakeCache.txt")))
        for name in sorted(files):
            if name.endswith(SOURCE_EXTENSIONS + HEADER_EXTENSIONS):
                yield os.path.join(folder, name)


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--source-dir", required=True, help="the repository's root")
    args = parser.parse_args(argv)
    root = os.path.realpath(args.source_dir)
    found = 0
    for path in tree_files(root):
        for line in bare_skips(path):
            found += 1
            print(f"{os.path.relpath(path, root)}:{line}: GTEST_SKIP() without a reason"
                  f"\n    fix: say what the case lacks, GTEST_SKIP() << \"needs root to start sshd\";")
    print(f"skip reasons: {found} GTEST_SKIP() without a reason")
    return 1 if found else 0


if __name__ == "__main__":
    sys.exit(main())

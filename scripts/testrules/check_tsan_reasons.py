#!/usr/bin/env python3
"""Checks that every ThreadSanitizer label of a test program says why.

The tsan preset leaves out the programs labelled tsan-blind. A program is
labelled by its links, or by hand with lum_tsan_blind_test() (code the
sanitizer cannot see that no link shows); lum_tsan_seen_test() and
lum_tsan_unseen_links() take a label away. Each such call in a
CMakeLists.txt has its reason in the comment right above it (calls that
follow one another, or a foreach() over programs, share the comment above
the first). Reports each call without one; exit status 0 when there is
none, 1 otherwise.
"""

import os
import re
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from treerules import run_check  # noqa: E402

LABEL_RE = re.compile(r"^\s*lum_tsan_(?:blind_test|seen_test|unseen_links)\s*\(")
# Lines that may stand between a call and its comment: another such call,
# the foreach() that the call is the body of.
SHARED_RE = re.compile(r"^\s*(?:lum_tsan_(?:blind_test|seen_test|unseen_links)|foreach)\s*\(")


def unexplained_labels(path):
    """[line] of each label call without a comment above it."""
    try:
        with open(path, encoding="utf-8", errors="replace") as f:
            lines = f.read().split("\n")
    except OSError:
        return []
    found = []
    for i, line in enumerate(lines):
        if not LABEL_RE.match(line):
            continue
        j = i - 1
        while j >= 0 and SHARED_RE.match(lines[j]):
            j -= 1
        if j < 0 or not lines[j].lstrip().startswith("#") or not lines[j].lstrip("# \t"):
            found.append(i + 1)
    return found


def main(argv=None):
    return run_check(argv, __doc__.splitlines()[0], unexplained_labels,
                     "a ThreadSanitizer label without its reason"
                     "\n    fix: say on the line above what the sanitizer cannot see in the program (or why it"
                     " sees it whole)",
                     "tsan labels: {} without a reason", wanted=lambda name: name == "CMakeLists.txt")


if __name__ == "__main__":
    sys.exit(main())

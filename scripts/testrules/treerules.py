"""What the checks of the tests' rules share: the tree's sources, and one
run that reports each finding with its file, line and fix."""

import argparse
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "includecheck"))
from check_includes import SKIPPED_DIRS, SOURCE_EXTENSIONS, HEADER_EXTENSIONS  # noqa: E402


def is_code(name):
    return name.endswith(SOURCE_EXTENSIONS + HEADER_EXTENSIONS)


def tree_files(root, wanted=is_code):
    for folder, dirs, files in os.walk(root):
        dirs[:] = sorted(d for d in dirs if d not in SKIPPED_DIRS and not d.startswith(".")
                         and not os.path.isfile(os.path.join(folder, d, "CMakeCache.txt")))
        for name in sorted(files):
            if wanted(name):
                yield os.path.join(folder, name)


def run_check(argv, description, find, finding, summary, wanted=is_code):
    """Reports `finding` for each line `find(path)` gives in the tree's
    files that `wanted` takes by name (the sources), then `summary` with the
    count; 1 when anything was found."""
    parser = argparse.ArgumentParser(description=description)
    parser.add_argument("--source-dir", required=True, help="the repository's root")
    args = parser.parse_args(argv)
    root = os.path.realpath(args.source_dir)
    found = 0
    for path in tree_files(root, wanted):
        for line in find(path):
            found += 1
            print(f"{os.path.relpath(path, root)}:{line}: {finding}")
    print(summary.format(found))
    return 1 if found else 0

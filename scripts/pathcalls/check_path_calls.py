#!/usr/bin/env python3
"""Checks that the engine and the command line act on files through descriptors.

A call that names a file by its path looks the path up again each time: a
link another user plants on the way (in their own home, where root often
acts for them) sends it elsewhere. Production sources of quarv-engine/ and
quarv-cli/ open, make, remove, rename and change files beneath a folder's
descriptor (util/fd, and the user-file module util/atomicfile: UserFile,
OpenUserFolder, MakeUserFolders, OpenFileInFolderAt, RemoveTreeAt). Each
remaining by-path call is listed in allowed_path_calls.txt as

    <file> <primitive> <count> <why the path cannot be another user's>

(a "todo: moves to ..." reason is allowed and counted as work left). Reports
every call of a file and primitive the list does not hold at that count,
and every entry that no longer matches; exit status 0 when there is none,
1 otherwise.
"""

import argparse
import os
import re
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "includecheck"))
from check_includes import blank_comments  # noqa: E402

TREES = ("quarv-engine", "quarv-cli")
EXTENSIONS = (".cpp", ".cc", ".h", ".hpp")
# Where the descriptor-based primitives themselves live.
EXEMPT_PREFIXES = ("quarv-engine/util/fd/", "quarv-engine/util/atomicfile.")
# Test sources and the tests' helpers: folders of them, and files named as
# tests, fixtures or fakes ("run_test.cpp", "daemon_testsupport.h",
# "reanalysis_fixture.h", "test_fakes.h", "testing.h").
TEST_DIRS = {"testsupport", "testing", "testdata", "fuzz", "clitest"}
TEST_FILE_RE = re.compile(r"(^|[_.-])(test|tests|testing|testsupport|fixture|fakes?)([_.-]|$)")

PRIMITIVES = [
    ("std::filesystem::" + name, re.compile(r"\b(?:std::filesystem|fs)::" + name + r"\s*\("))
    for name in ("create_directories", "create_directory", "remove_all", "remove", "permissions", "rename")
] + [
    ("::" + name, re.compile(r"(?<![\w:])::" + name + r"\s*\("))
    for name in ("open", "chmod", "chown", "lchown", "mkdir", "unlink", "rmdir", "rename")
] + [
    ("std::" + name, re.compile(r"\bstd::" + name + r"\b"))
    for name in ("ofstream", "ifstream", "fstream")
]


FIX = ("open the folder once (util::OpenUserFolder, util::UserFile) and act"
       " beneath its descriptor with the *at calls and O_NOFOLLOW, or list the call in"
       " scripts/pathcalls/allowed_path_calls.txt saying why the path cannot be another"
       " user's")


def is_production(rel, exempt=EXEMPT_PREFIXES):
    parts = rel.split("/")
    if any(p in TEST_DIRS for p in parts[:-1]):
        return False
    if TEST_FILE_RE.search(os.path.splitext(parts[-1])[0] + "."):
        return False
    return not rel.startswith(exempt)


def production_files(root, exempt=EXEMPT_PREFIXES, trees=TREES):
    for tree in trees:
        for folder, dirs, files in os.walk(os.path.join(root, tree)):
            dirs[:] = sorted(d for d in dirs if not d.startswith("."))
            for name in sorted(files):
                if not name.endswith(EXTENSIONS):
                    continue
                rel = os.path.relpath(os.path.join(folder, name), root).replace(os.sep, "/")
                if is_production(rel, exempt):
                    yield rel


def calls_in(text, primitives=PRIMITIVES):
    """{primitive: [line]} of the calls of `primitives` in a source's text."""
    text = blank_comments(text)
    found = {}
    for name, pattern in primitives:
        for m in pattern.finditer(text):
            found.setdefault(name, []).append(text.count("\n", 0, m.start()) + 1)
    return found


def read_allowed(path):
    """{(file, primitive): (count, reason, line)}; malformed lines are
    returned as findings."""
    allowed, problems = {}, []
    with open(path, encoding="utf-8") as f:
        for number, line in enumerate(f, 1):
            line = line.strip()
            if not line or line.startswith("#"):
                continue
            parts = line.split(None, 3)
            if len(parts) < 4 or not parts[2].isdigit() or not parts[3].strip():
                problems.append(f"{os.path.basename(path)}:{number}: an entry is <file> <primitive> <count> <why>")
                continue
            key = (parts[0], parts[1])
            if key in allowed:
                problems.append(f"{os.path.basename(path)}:{number}: {parts[0]} {parts[1]} is listed twice")
            allowed[key] = (int(parts[2]), parts[3].strip(), number)
    return allowed, problems


def check(root, allowed_path, primitives=PRIMITIVES, exempt=EXEMPT_PREFIXES, what="acts on a path", fix=FIX,
          trees=TREES):
    allowed, findings = read_allowed(allowed_path)
    seen = set()
    todo = 0
    for rel in production_files(root, exempt, trees):
        with open(os.path.join(root, rel), encoding="utf-8", errors="replace") as f:
            text = f.read()
        for name, lines in sorted(calls_in(text, primitives).items()):
            key = (rel, name)
            entry = allowed.get(key)
            if entry is None:
                for line in lines:
                    findings.append(f"{rel}:{line}: {name} {what}\n    fix: {fix}")
                continue
            seen.add(key)
            count, reason, number = entry
            if count != len(lines):
                findings.append(f"{rel}:{lines[0]}: {name} is called {len(lines)} times, the allow-list"
                                f" (line {number}) says {count}"
                                "\n    fix: move the new call as the fix above says, or change the count where"
                                " the reason holds for every call")
            elif reason.lower().startswith("todo"):
                todo += count
    for key, (count, reason, number) in sorted(allowed.items(), key=lambda kv: kv[1][2]):
        if key not in seen:
            findings.append(f"{os.path.basename(allowed_path)}:{number}: {key[0]} {key[1]} matches no call any more"
                            "\n    fix: remove the entry")
    return findings, todo


def run_checker(argv, description, allow_name, label, **check_args):
    """The command line of a checker over the tree: `--source-dir`, and
    `--allow` (default: `allow_name` beside this script); prints each
    finding and a summary that starts with `label`. Exit status 1 on a
    finding."""
    parser = argparse.ArgumentParser(description=description)
    parser.add_argument("--source-dir", required=True, help="the repository's root")
    parser.add_argument("--allow", help=f"the allow-list (default: {allow_name} beside this script)")
    args = parser.parse_args(argv)
    root = os.path.realpath(args.source_dir)
    allow = args.allow or os.path.join(os.path.dirname(os.path.abspath(__file__)), allow_name)
    findings, todo = check(root, allow, **check_args)
    for f in findings:
        print(f)
    print(f"{label}: {len(findings)} finding(s); {todo} listed call(s) still to move (todo)")
    return 1 if findings else 0


def main(argv=None):
    return run_checker(argv, __doc__.splitlines()[0], "allowed_path_calls.txt", "path calls")


if __name__ == "__main__":
    sys.exit(main())

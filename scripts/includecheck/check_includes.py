#!/usr/bin/env python3
"""Checks that the tree's #include lines follow its declared library graph.

Reads the build folder's compile_commands.json (which file each target
compiles, with which include folders) and library_graph.json (written at
configure time: every target, its folder and what it links), resolves every
#include of every source and header of the tree the way the compiler would,
maps the header to the library that owns it and reports

  * an include of a header of a library that the including target neither
    links nor reaches through the public links (DEPS, INTERFACE) of what it
    links: a library another links privately (PRIVATE_DEPS) goes with that
    link,
  * an include in a header that other targets include too (the header is
    part of its library's interface) of a library its library does not pass
    on to them,
  * an include that closes a cycle between libraries, and a link that
    closes one with no include using it (named in its CMakeLists.txt);
    the libraries cycles join are reported once, first the edge whose
    removal alone breaks every cycle among them (when one does; fewest
    includes first), then the others, each with where it is linked,
  * a link or include from a library or program on one floor of the tree
    to one on a floor it does not stand on (floors.txt beside this file:
    each floor, its folders and the floors below it; the README's Layout
    shows the same lines), a target compiling by its path a source of
    such a floor, and a target whose folder is on no floor,
  * a link or include from production code to one of the tests' helpers,
    which are declared (lum_test_library, lum_test_helper): the tests (the
    programs of lum_test) and those helpers stand on every floor, and
    every other library is held to its floor whoever links it; a program
    declared a helper that a configuration without tests builds ships,
  * an include from production code of a folder's helper header of the
    tests (named <topic>_test_support.h, or including gtest/gmock or a
    helper library's header), named at that include,
  * a top-level folder with a CMakeLists.txt that the root's list of trees
    does not name (the build would leave it out, unchecked),
  * an include through a macro that no #define of the file nor -D of the
    compile lines gives as a header (one that is given is followed: every
    header the file's #defines of it name, in whichever #if branch),
  * an include of one of our headers spelled otherwise than from the
    repository root or, for a header in an include/ folder, from that
    folder only, or (for a header beside the including file) by its name
    alone.

A header belongs to the library compiling the source of its name (beside it,
or in the same package when it sits in an include/ folder), else to the
library of its folder. Headers found outside the tree (system and
third-party packages, the downloaded dependencies) are not looked at.
Generated headers belong to the library compiling their sources (protoc's
outputs, known before they are written), or else to the libraries of the
folder they mirror (a custom command's output, looked at once it exists).
A helper header that only programs include (a test's fixtures beside the
library's sources) is checked for those programs, and one that only
programs this configuration does not build include (the tests, in a build
without them) is left to a configuration that builds them; a program
compiling a library's sources itself may use those of that library's
headers whose sources it compiles (or that have none), and their own
includes are followed for it, since the library's links do not come along.

Only the configure step is needed: sources are read, objects are not.

Known violations are listed in an allow-list, one per line:

  <including target> -> <header's library>  # reason

An entry that no longer matches anything fails the check as well, so that a
fixed violation leaves the list. Exit status: 0 clean, 1 violations or stale
entries, 2 bad input.
"""

import argparse
import fnmatch
import json
import os
import re
import shlex
import sys
import time
from collections import defaultdict, deque

SOURCE_EXTENSIONS = (".cpp", ".cc", ".cxx", ".c")
HEADER_EXTENSIONS = (".h", ".hh", ".hpp", ".hxx", ".inc", ".ipp", ".tcc", ".inl")
LIBRARY_TYPES = ("STATIC_LIBRARY", "SHARED_LIBRARY", "MODULE_LIBRARY", "OBJECT_LIBRARY", "INTERFACE_LIBRARY")
# Folders of the tree that hold no code of ours.
SKIPPED_DIRS = {".git", ".deps", "node_modules", "__pycache__"}

INCLUDE_RE = re.compile(r'^[ \t]*#[ \t]*include[ \t]*([<"])([^>"\n]+)[>"]', re.MULTILINE)
# An include whose header a macro names (`#include HEADER`, `#include MAKE(x)`).
MACRO_INCLUDE_RE = re.compile(r'^[ \t]*#[ \t]*include[ \t]+([A-Za-z_]\w*)([^\n]*)', re.MULTILINE)
# An object-like macro that names a header: `#define HEADER "a/b.h"` or `<a/b.h>`.
HEADER_DEFINE_RE = re.compile(r'^[ \t]*#[ \t]*define[ \t]+([A-Za-z_]\w*)[ \t]+(<[^>\n]+>|"[^"\n]+")[ \t]*$',
                              re.MULTILINE)
HEADER_VALUE_RE = re.compile(r'\s*(?:<([^>\n]+)>|"([^"\n]+)")\s*')
# A folder's helper header of the tests is named so; the test frameworks'
# include folders.
TEST_SUPPORT_SUFFIX = "_test_support.h"
TEST_FRAMEWORKS = ("gtest", "gmock")
TARGET_OBJECTS_RE = re.compile(r"\$<TARGET_OBJECTS:([^<>$]+)>")
TARGET_DIR_RE = re.compile(r"(?:^|/)CMakeFiles/([^/]+)\.dir/")


class InputError(Exception):
    pass


# A comment, or a literal to step over so that "//" or "/*" inside it is no
# comment; a literal ends at its quote or at the end of its line.
LEXEME_RE = re.compile(r"""//[^\n]*|/\*[\s\S]*?(?:\*/|\Z)|"(?:\\[\s\S]|[^"\\\n])*["\n]?|'(?:\\[\s\S]|[^'\\\n])*['\n]?""")
NOT_NEWLINE_RE = re.compile(r"[^\n]")


def _blank(m):
    lexeme = m.group(0)
    if lexeme[0] != "/":
        return lexeme
    return NOT_NEWLINE_RE.sub(" ", lexeme)


def blank_comments(text):
    """Replaces comments by spaces (newlines kept) so an include in a comment
    does not count and line numbers stay. String literals are kept: a source
    that writes a C file can hold #include lines, which resolve to nothing."""
    if "/" not in text:
        return text
    return LEXEME_RE.sub(_blank, text)


def includes_of(path):
    """[(line, form, text)] of a file's includes: form "<" or '"' with the
    header as spelled, or "macro" with the macro's name when a macro names
    the header and the file itself does not define it (an object-like
    macro the file defines is followed here)."""
    try:
        with open(path, encoding="utf-8", errors="replace") as f:
            text = f.read()
    except OSError:
        return []
    if "include" not in text:
        return []
    stripped = blank_comments(text)
    result = []
    for m in INCLUDE_RE.finditer(stripped):
        line = stripped.count("\n", 0, m.start()) + 1
        result.append((line, m.group(1), m.group(2).strip()))
    defined = None
    for m in MACRO_INCLUDE_RE.finditer(stripped):
        if defined is None:
            # Every header a macro may name: defines under #if and #else
            # branches are each a header the file may include.
            defined = defaultdict(list)
            for d in HEADER_DEFINE_RE.finditer(stripped):
                if d.group(2) not in defined[d.group(1)]:
                    defined[d.group(1)].append(d.group(2))
        line = stripped.count("\n", 0, m.start()) + 1
        name, rest = m.group(1), m.group(2).strip()
        values = defined.get(name) if not rest else None
        if values:
            for value in values:
                result.append((line, value[0], value[1:-1].strip()))
        else:
            result.append((line, "macro", name + (rest and " " + rest)))
    result.sort()
    return result


def header_of_value(value):
    """(form, header) of a macro's value naming a header, or None."""
    m = HEADER_VALUE_RE.fullmatch(value)
    if not m:
        return None
    return ("<", m.group(1).strip()) if m.group(1) is not None else ('"', m.group(2).strip())


def parse_command(entry, defines=None):
    """Returns (target, quote_dirs, angle_dirs) of one compile command; the
    macros it defines (-DNAME=value) are added to `defines` (name -> set of
    values) when given."""
    if "arguments" in entry:
        args = list(entry["arguments"])
    elif any(c in entry["command"] for c in "\"'\\"):
        args = shlex.split(entry["command"])
    else:
        args = entry["command"].split()  # nothing quoted: the same words, faster
    directory = entry.get("directory", "")

    def absolute(p):
        return os.path.normpath(os.path.join(directory, p))

    quote, plain, system, after = [], [], [], []
    output = entry.get("output", "")
    i = 0
    while i < len(args):
        a = args[i]
        for flag, into in (("-iquote", quote), ("-isystem", system), ("-idirafter", after), ("-I", plain)):
            if a == flag and i + 1 < len(args):
                into.append(absolute(args[i + 1]))
                i += 1
                break
            if a.startswith(flag) and len(a) > len(flag):
                into.append(absolute(a[len(flag):]))
                break
        else:
            if a == "-o" and i + 1 < len(args):
                output = args[i + 1]
                i += 1
            elif defines is not None and a.startswith("-D") and "=" in a:
                name, _, value = a[2:].partition("=")
                defines[name].add(value)
        i += 1
    m = TARGET_DIR_RE.search(output)
    target = m.group(1) if m else None
    angle = plain + system + after
    return target, tuple(quote + angle), tuple(angle)


def link_names(item, known):
    """The targets of ours named by one link item, generator expressions
    ($<LINK_ONLY:x>, $<$<CONFIG:Debug>:x>, ...) unwrapped."""
    if item in known:
        return [item]
    return [tok for tok in re.split(r"[$<>:,;\s]+", item) if tok in known]


FLOOR_LINE_RE = re.compile(r"([\w-]+):([^|]*)(?:\|\s*on\s+(.*))?")


class Floors:
    """The floors of the tree, bottom first: `name: folders | on floors`
    (`on *`: on every floor below it, as the benchmarks are).
    A folder's floor is the one naming the longest folder that holds it; a
    floor may use its own libraries and those of the floors it stands on,
    and of theirs."""

    def __init__(self, path):
        self.path = path
        self.order = []
        self.folders = {}
        self.on = {}
        self.everything = set()  # floors that stand on every floor (`on *`)
        with open(path) as f:
            for number, raw in enumerate(f, 1):
                body = raw.split("#", 1)[0].strip()
                if not body:
                    continue
                m = FLOOR_LINE_RE.fullmatch(body)
                if not m or not m.group(2).split():
                    raise InputError(f"{path}:{number}: expected `<floor>: <folders> [| on <floors>]`")
                name, folders, below = m.group(1), m.group(2).split(), (m.group(3) or "").split()
                if name in self.folders:
                    raise InputError(f"{path}:{number}: floor {name} is named twice")
                if below == ["*"]:
                    # The top: it stands on every floor below it.
                    below = list(self.order)
                    self.everything.add(name)
                for b in below:
                    if b not in self.folders:
                        raise InputError(f"{path}:{number}: {name} stands on {b}, which is not a floor below it")
                self.order.append(name)
                self.folders[name] = folders
                self.on[name] = below
        self._below = {}

    def of(self, rel_dir):
        """The floor of a folder (relative to the tree), or None."""
        best, length = None, -1
        for name, folders in self.folders.items():
            for folder in folders:
                if (rel_dir == folder or rel_dir.startswith(folder + "/")) and len(folder) > length:
                    best, length = name, len(folder)
        return best

    def below(self, name):
        """The floors a floor may use: itself and what it stands on, down."""
        if name not in self._below:
            seen, todo = set(), [name]
            while todo:
                f = todo.pop()
                if f not in seen:
                    seen.add(f)
                    todo.extend(self.on[f])
            self._below[name] = seen
        return self._below[name]

    def allows(self, user, used):
        return used in self.below(user)


class Tree:
    def __init__(self, build_dir, floors=None):
        self.build_dir = os.path.realpath(build_dir)
        graph_path = os.path.join(self.build_dir, "library_graph.json")
        commands_path = os.path.join(self.build_dir, "compile_commands.json")
        for p in (graph_path, commands_path):
            if not os.path.isfile(p):
                raise InputError(f"{p} is missing: configure the build first")
        with open(graph_path) as f:
            graph = json.load(f)
        with open(commands_path) as f:
            commands = json.load(f)
        self.source_dir = os.path.realpath(graph["source_dir"])
        self.binary_dir = os.path.realpath(graph["binary_dir"])

        self.targets = {}
        for t in graph["targets"]:
            self.targets[t["name"]] = {
                "type": t["type"],
                "dir": os.path.realpath(t["source_dir"]),
                "raw_links": t["links"],
                "raw_public": t.get("public_links", t["links"]),
                "sources": t.get("sources", []),
                "test_helper": bool(t.get("test_helper", False)),
            }
        # The trees the root CMakeLists.txt adds, when the graph says.
        self.trees = graph.get("trees")
        # The folders whose CMakeLists.txt this configuration read, when the
        # graph says.
        read = graph.get("directories")
        self.read_dirs = None if read is None else {os.path.realpath(d) for d in read}
        known = set(self.targets)
        self.links = {}    # what a target links, publicly or privately
        self.public = {}   # what of it reaches the target's users too
        for name, t in self.targets.items():
            # A library's objects compiled into a target ($<TARGET_OBJECTS:x>
            # among its sources) are a link of it to that library.
            objects = [m.group(1) for item in t["sources"] for m in TARGET_OBJECTS_RE.finditer(item)]
            for into, items in ((self.links, t["raw_links"] + objects), (self.public, t["raw_public"])):
                deps = []
                for item in items:
                    for dep in link_names(item, known):
                        if dep != name and dep not in deps:
                            deps.append(dep)
                into[name] = deps

        # Which targets compile which file, with which include folders.
        self.compiled_by = defaultdict(list)      # file -> [(target, quote_dirs, angle_dirs)]
        self.target_context = {}                  # target -> include folders of its first file
        contexts = {}
        self.defines = defaultdict(set)           # macro -> its values on the compile lines
        for entry in commands:
            target, quote, angle = parse_command(entry, self.defines)
            if target not in self.targets:
                continue
            # One object per distinct list of folders: lookups key on it.
            quote = contexts.setdefault(quote, quote)
            angle = contexts.setdefault(angle, angle)
            path = os.path.realpath(os.path.join(entry.get("directory", ""), entry["file"]))
            self.compiled_by[path].append((target, quote, angle))
            self.target_context.setdefault(target, (quote, angle))

        # Headers that protoc writes at build time: known before they exist.
        self.generated = {}
        for path, users in self.compiled_by.items():
            if not self.in_binary_dir(path):
                continue
            stem, ext = os.path.splitext(path)
            if ext not in SOURCE_EXTENSIONS:
                continue
            libs = [t for t, _, _ in users if self.is_library(t)]
            if libs:
                self.generated[stem + ".h"] = libs[0]

        # The library of each folder: the one named after the folder, else the
        # only library declared there. A library that owns the folder's
        # headers by being there is one of ours: named after its folder
        # (every lum_library is) or compiling sources of its own. A library
        # made by hand that only gathers others (an INTERFACE list of
        # prebuilt archives, declared in some configurations only) owns no
        # header: taking it as the owner would advise linking it.
        compiling = {t for users in self.compiled_by.values() for t, _, _ in users}
        by_dir = defaultdict(list)
        for name, t in self.targets.items():
            if self.is_library(name):
                by_dir[t["dir"]].append(name)
        self.libraries_by_dir = dict(by_dir)
        self.folder_library = {}
        for d, libs in by_dir.items():
            rel = os.path.relpath(d, self.source_dir)
            expected = rel.replace("/", "_").replace("-", "_")
            if expected in libs:
                self.folder_library[d] = expected
                continue
            libs = [n for n in libs if n in compiling or self.targets[n]["sources"]]
            if len(libs) == 1:
                self.folder_library[d] = libs[0]
            elif libs:
                # Several libraries and none named after the folder: the
                # first one in name order, so the choice is stable.
                self.folder_library[d] = sorted(libs)[0]
        # Headers a library lists among its sources are its own.
        self.listed_headers = {}
        for name, t in self.targets.items():
            if not self.is_library(name):
                continue
            for item in t["sources"]:
                if "$<" in item or not item.endswith(HEADER_EXTENSIONS):
                    continue
                path = os.path.realpath(os.path.join(t["dir"], item))
                self.listed_headers.setdefault(path, name)
        self.sources_by_stem = defaultdict(list)
        for path in self.compiled_by:
            self.sources_by_stem[os.path.splitext(os.path.basename(path))[0]].append(path)
        # Libraries whose sources a target compiles itself (a deliverable
        # built apart from the folders' libraries, a probe program): it may
        # use those of their headers whose sources it compiles too (see
        # uncompiled_source) without linking them.
        self.compiles_of = defaultdict(set)
        for users in self.compiled_by.values():
            names = {t for t, _, _ in users}
            for t in names:
                self.compiles_of[t].update(n for n in names if n != t)
        self._owner_cache = {}
        self._test_headers = None
        self._closure_cache = {}
        self._exported_cache = {}
        self._visible_cache = {}
        self._resolve_cache = {}
        self._raw_cache = {}
        self._exists_cache = {}
        self._search_cache = {}
        self._search_keep = []  # the include-folder tuples keyed by id() above stay alive
        self._in_tree_dirs = {}
        self.unfollowed = {}  # (file, line) -> an include through a macro no compile line defines
        self._default_context = ((self.source_dir, self.binary_dir),) * 2

        # Floors: given, else the tree's own list when it has one.
        if floors is None:
            own = os.path.join(self.source_dir, "scripts", "includecheck", "floors.txt")
            floors = own if os.path.isfile(own) else None
        self.floors = Floors(floors) if floors else None
        self.test_code = self._test_code()

    def _test_code(self):
        """The tests and their helpers, which stand on every floor: the
        programs of lum_test (they link the tests' main()), the targets
        declared as the tests' helpers (lum_test_library, lum_test_helper)
        and the programs of a floor on every floor (the benchmarks). Whoever
        links it, every other library is production code, held to its
        floor; so is a program a test starts unless it is declared. A
        program declared a helper that a configuration without tests builds
        is one it ships: production code, named by helper_faults."""
        builds_tests = "lum_test_main" in self.targets
        declared = {name for name, t in self.targets.items() if t["test_helper"]}
        self.shipped_helpers = set() if builds_tests else {
            name for name in declared if self.targets[name]["type"] == "EXECUTABLE"}
        self.helpers = declared - self.shipped_helpers
        tests = {name for name, deps in self.links.items() if "lum_test_main" in deps}
        tests |= self.helpers
        tests |= {name for name, t in self.targets.items()
                  if t["type"] == "EXECUTABLE" and self.floors is not None
                  and self.floor(name) in self.floors.everything}
        return tests

    def floor(self, name):
        """The floor of a target, or None: with no floors, for the top
        folder's own targets, and for a folder no floor names."""
        if self.floors is None or name not in self.targets:
            return None
        d = self.targets[name]["dir"]
        if d == self.source_dir or not d.startswith(self.source_dir + os.sep):
            return None
        return self.floors.of(os.path.relpath(d, self.source_dir).replace(os.sep, "/"))

    def floor_fault(self, own, lib):
        """(floor of own, floor of lib) when own may not use lib, else None."""
        if self.floors is None or own in self.test_code:
            return None
        mine, theirs = self.floor(own), self.floor(lib)
        if mine is None or theirs is None or self.floors.allows(mine, theirs):
            return None
        return mine, theirs

    def rel_dir(self, name):
        return os.path.relpath(self.targets[name]["dir"], self.source_dir)

    def uncompiled_source(self, own, lib, header):
        """For a target that compiles some of lib's sources by path without
        linking lib: a source of lib that defines what `header` declares
        (named as the header is, in any folder of lib) and that own does not
        compile, else None. A header with no such source of lib (inline
        code only, or one whose code is in sources named otherwise) is
        taken as usable: only a missing source of its own name is known to
        leave its symbols undefined."""
        stem = os.path.splitext(os.path.basename(header))[0]
        missing = []
        for path in self.sources_by_stem.get(stem, ()):
            names = {t for t, _, _ in self.compiled_by[path]}
            if lib not in names:
                continue
            if own in names:
                return None
            missing.append(path)
        return sorted(missing)[0] if missing else None

    def is_library(self, name):
        return self.targets.get(name, {}).get("type") in LIBRARY_TYPES

    def in_binary_dir(self, path):
        return path == self.binary_dir or path.startswith(self.binary_dir + os.sep)

    def in_tree(self, path):
        """Whether a file is code of ours (and not a downloaded dependency or
        a file of another build folder)."""
        if self.in_binary_dir(path):
            return True
        if not path.startswith(self.source_dir + os.sep):
            return False
        folder = os.path.dirname(path)
        ours = self._in_tree_dirs.get(folder)
        if ours is None:
            ours = True
            d = self.source_dir
            for part in os.path.relpath(folder, self.source_dir).split(os.sep):
                if part == os.curdir:
                    break
                d = os.path.join(d, part)
                if part in SKIPPED_DIRS or os.path.isfile(os.path.join(d, "CMakeCache.txt")):
                    ours = False
                    break
            self._in_tree_dirs[folder] = ours
        return ours

    def nearest_folder_library(self, d):
        # The top folder's own targets (the tests' main()) own no folder.
        while d.startswith(self.source_dir + os.sep):
            if d in self.folder_library:
                return self.folder_library[d]
            d = os.path.dirname(d)
        return None

    def _stem_owner(self, header):
        """The library compiling the source of the same name as a header: next
        to it, or anywhere in the package when the header sits in an
        include/ folder; the nearest such library when several do."""
        stem = os.path.splitext(header)[0]
        candidates = []
        for ext in SOURCE_EXTENSIONS:
            candidates.extend(self.compiled_by.get(stem + ext, ()))
        top = self.binary_dir if self.in_binary_dir(header) else self.source_dir
        inside = os.sep + os.path.relpath(header, top)
        if not candidates and (os.sep + "include" + os.sep) in inside:
            root = top + inside.rsplit(os.sep + "include" + os.sep, 1)[0] + os.sep
            base = os.path.basename(stem)
            for path in self.sources_by_stem.get(base, ()):
                if path.startswith(root):
                    candidates.extend(self.compiled_by[path])
        if not candidates:
            return None
        names = sorted({t for t, _, _ in candidates})
        libs = [t for t in names if self.is_library(t)]
        if not libs:
            return names[0] if len(names) == 1 else None
        d = os.path.dirname(header)

        def nearness(t):
            td = self.targets[t]["dir"]
            common = os.path.commonpath([td, d])
            return (-len(common), t)
        return sorted(libs, key=nearness)[0]

    def _mirror_owner(self, header):
        """For a header of a package's include/ folder with no source of its
        name: the library of the source folder its subfolder mirrors
        (pkg/include/pkg/a/b/x.h -> pkg/src/a/b or pkg/a/b, the nearest
        such folder up to the package). The package's own folder counts
        only when it compiles code: a union of the package's libraries owns
        none of their headers."""
        if self.in_binary_dir(header):
            return None
        inside = os.sep + os.path.relpath(header, self.source_dir)
        marker = os.sep + "include" + os.sep
        if marker not in inside:
            return None
        head, tail = inside.rsplit(marker, 1)
        root = self.source_dir + head
        sub = tail.split(os.sep)[1:-1]  # the folders below the package's name
        for n in range(len(sub), 0, -1):
            for base in (os.path.join(root, "src"), root):
                lib = self.folder_library.get(os.path.join(base, *sub[:n]))
                if lib is not None:
                    return lib
        own = self.folder_library.get(root)
        if own is None or self.targets[own]["type"] == "INTERFACE_LIBRARY":
            return self.folder_library.get(os.path.join(root, "src"))
        return None

    def owner(self, header):
        """The target that owns a header of the tree, or None. The second
        value says whether the owner comes only from the header's folder."""
        if header in self._owner_cache:
            return self._owner_cache[header]
        by_folder = False
        result = self.generated.get(header)
        if result is None:
            result = self.listed_headers.get(header)
        if result is None:
            result = self._stem_owner(header)
        if result is None:
            result = self._mirror_owner(header)
        if result is None:
            d = os.path.dirname(header)
            if self.in_binary_dir(header):
                # Generated into the build folder: the library of the
                # source folder it mirrors.
                rel = os.path.relpath(d, self.binary_dir)
                d = os.path.normpath(os.path.join(self.source_dir, rel))
            result = self.nearest_folder_library(d)
            by_folder = result is not None
        self._owner_cache[header] = (result, by_folder)
        return result, by_folder

    def generating_libraries(self, header):
        """For a header written into the build folder by a custom command
        (not one of protoc's): every library of the source folder it
        mirrors, since which one builds it is not declared."""
        if not self.in_binary_dir(header) or header in self.generated:
            return None
        d = os.path.normpath(os.path.join(self.source_dir, os.path.relpath(os.path.dirname(header),
                                                                           self.binary_dir)))
        while d.startswith(self.source_dir + os.sep):
            libs = self.libraries_by_dir.get(d)
            if libs:
                return libs
            d = os.path.dirname(d)
        return None

    @staticmethod
    def _reach(edges, name, cache):
        """Every target `name` reaches over `edges`, kept in `cache`."""
        if name in cache:
            return cache[name]
        seen = set()
        todo = list(edges.get(name, ()))
        while todo:
            t = todo.pop()
            if t in seen:
                continue
            seen.add(t)
            todo.extend(edges.get(t, ()))
        cache[name] = seen
        return seen

    def closure(self, name):
        """Every target `name` reaches through declared links."""
        return self._reach(self.links, name, self._closure_cache)

    def exported(self, name):
        """What a target's users reach through it: its public links and,
        through each of them, theirs."""
        return self._reach(self.public, name, self._exported_cache)

    def visible(self, name):
        """What a target may use: what it links, and what those export. A
        library another links privately is not among them: it may go with
        that link."""
        if name in self._visible_cache:
            return self._visible_cache[name]
        seen = set(self.links.get(name, ()))
        for dep in self.links.get(name, ()):
            seen |= self.exported(dep)
        self._visible_cache[name] = seen
        return seen

    def exists(self, path):
        found = self._exists_cache.get(path)
        if found is None:
            found = path in self.generated or os.path.isfile(path)
            self._exists_cache[path] = found
        return found

    def _search(self, dirs, spelled):
        """The first of `dirs` holding `spelled` (an include of ours), or None;
        the same lookup recurs for every file of a context, so it is kept."""
        key = (id(dirs), spelled)
        hit = self._search_cache.get(key)
        if hit is None:
            found = None
            for d in dirs:
                candidate = os.path.normpath(os.path.join(d, spelled))
                if self.exists(candidate):
                    found = candidate
                    break
            if found is not None and not self.in_tree(found):
                found = None
            hit = (found,)
            self._search_cache[key] = hit
            self._search_keep.append(dirs)
        return hit[0]

    def includes(self, path, quote_dirs, angle_dirs):
        """[(line, spelled, resolved path or None)] of a file, resolved with
        the given include folders."""
        key = (path, quote_dirs, angle_dirs)
        cached = self._resolve_cache.get(key)
        if cached is None:
            cached = []
            here = os.path.dirname(path)
            for line, form, spelled in self.raw_includes(path):
                if form == "macro":
                    # A macro the compile lines define: each header it may name.
                    values = [header_of_value(v) for v in sorted(self.defines.get(spelled.split()[0], ()))]
                    if spelled.split()[0] != spelled or not values or None in values:
                        self.unfollowed[(path, line)] = spelled
                        cached.append((line, spelled, None))
                        continue
                    for form, header in values:
                        cached.append((line, header, self._resolve(here, form, header, quote_dirs, angle_dirs)))
                    continue
                cached.append((line, spelled, self._resolve(here, form, spelled, quote_dirs, angle_dirs)))
            self._resolve_cache[key] = cached
        return cached

    def _resolve(self, here, form, spelled, quote_dirs, angle_dirs):
        """The file of ours an include names, or None."""
        if form != "<":
            candidate = os.path.normpath(os.path.join(here, spelled))
            if self.exists(candidate):
                return candidate if self.in_tree(candidate) else None
            return self._search(quote_dirs, spelled)
        return self._search(angle_dirs, spelled)

    def raw_includes(self, path):
        cached = self._raw_cache.get(path)
        if cached is None:
            cached = includes_of(path)
            self._raw_cache[path] = cached
        return cached

    def tree_files(self):
        for root, dirs, files in os.walk(self.source_dir):
            dirs[:] = sorted(d for d in dirs if d not in SKIPPED_DIRS
                             and not os.path.isfile(os.path.join(root, d, "CMakeCache.txt")))
            for f in sorted(files):
                if f.endswith(SOURCE_EXTENSIONS + HEADER_EXTENSIONS):
                    yield os.path.join(root, f)
        # Generated sources in the build folder compile into their library
        # too (protoc's outputs include each other).
        for path in sorted(self.compiled_by):
            if self.in_binary_dir(path):
                yield path

    def context(self, target):
        """Include folders for a header read on behalf of a target."""
        return self.target_context.get(target, self._default_context)

    def _reached(self, path, quote, angle):
        seen = set()
        todo = [path]
        while todo:
            f = todo.pop()
            for _, _, h in self.includes(f, quote, angle):
                if h is not None and h not in seen:
                    seen.add(h)
                    todo.append(h)
        return seen

    def compute_users(self):
        """header -> targets whose compiled files include it, directly or
        through other headers. Also fills absent_users: header -> the
        sources of the tree that no target of this configuration compiles
        (the tests of a build without them) including it, read with the
        include folders of their folder's library."""
        users = defaultdict(set)
        for path, commands in self.compiled_by.items():
            for target, quote, angle in commands:
                for h in self._reached(path, quote, angle):
                    users[h].add(target)
        self.absent_users = defaultdict(set)
        for path in self.tree_files():
            if path in self.compiled_by or not path.endswith(SOURCE_EXTENSIONS):
                continue
            lib = self.nearest_folder_library(os.path.dirname(path))
            quote, angle = self.context(lib) if lib else self._default_context
            for h in self._reached(path, quote, angle):
                self.absent_users[h].add(path)
        return users

    def test_headers(self):
        """Headers of the tests' helpers outside the helper libraries: a
        folder's helper header, named so (<topic>_test_support.h) or
        including the test framework (gtest, gmock) or a header of a helper
        library, directly or through another such header. Production code
        includes none of them."""
        if self._test_headers is not None:
            return self._test_headers
        result = set()
        candidates = []
        for path in self.tree_files():
            if not path.endswith(HEADER_EXTENSIONS) or self.in_binary_dir(path):
                continue
            owner, _ = self.owner(path)
            if owner in self.helpers:
                continue  # a helper library's own header: its link is the rule
            if os.path.basename(path).endswith(TEST_SUPPORT_SUFFIX):
                result.add(path)
            else:
                candidates.append((path, owner))
        changed = True
        while changed:
            changed = False
            for path, owner in candidates:
                if path in result:
                    continue
                quote, angle = self.context(owner) if owner else self._default_context
                for _, spelled, header in self.includes(path, quote, angle):
                    if (header is None and spelled.split("/")[0] in TEST_FRAMEWORKS) or (
                            header is not None and (header in result or self.owner(header)[0] in self.helpers)):
                        result.add(path)
                        changed = True
                        break
        self._test_headers = result
        return result

    def checks_of(self, path, users):
        """(target, quote_dirs, angle_dirs) for each target whose dependencies
        a file's includes must follow: the targets compiling a source; for a
        header, its library, or the targets using it when its library itself
        does not (a test's helper header sitting in the library's folder),
        and the targets using it that compile its library's sources by path
        without linking it (see by_path_users)."""
        compiled = self.compiled_by.get(path)
        if compiled:
            return compiled
        if not path.endswith(HEADER_EXTENSIONS):
            return []  # a source no target of this configuration compiles
        owner, _ = self.owner(path)
        if owner is None:
            return []
        if self.is_floating(path, users):
            return [(t,) + self.context(t) for t in sorted(users.get(path, ()))]
        return [(owner,) + self.context(owner)] + [(t,) + self.context(t)
                                                   for t in self.by_path_users(path, owner, users)]

    def by_path_users(self, header, owner, users):
        """The targets that include a header of `owner` and compile some of
        owner's sources by path instead of linking it, where the header is
        one they may use so (its own source among theirs, or none): owner's
        links do not come with them, so the header's includes are theirs to
        follow, and the headers those include in turn."""
        result = []
        for t in sorted(users.get(header, ())):
            if t == owner or owner not in self.compiles_of[t] or owner in self.visible(t):
                continue
            if self.uncompiled_source(t, owner, header) is None:
                result.append(t)
        return result

    def is_floating(self, header, users):
        """Whether a header only sits in a library's folder: a helper of test
        or other programs, with no source of the same name, which the
        library's own files do not include and only programs do. A helper
        of programs this configuration does not build (the tests, in a
        build without them) is one too: it is checked in a configuration
        that builds them."""
        owner, by_folder = self.owner(header)
        using = users.get(header, ())
        if not (by_folder and owner in self.target_context and owner not in using
                and not any(self.is_library(t) for t in using)):
            return False
        return bool(using) or bool(self.absent_users.get(header))

    def rel(self, path):
        if self.in_binary_dir(path):
            return os.path.join("<build>", os.path.relpath(path, self.binary_dir))
        return os.path.relpath(path, self.source_dir)

    def cmake_lists(self, target):
        d = self.targets[target]["dir"]
        return os.path.join(os.path.relpath(d, self.source_dir), "CMakeLists.txt")


def find_path(edges, start, goal):
    """A shortest path start -> ... -> goal over `edges`, or None."""
    prev = {start: None}
    queue = deque([start])
    while queue:
        t = queue.popleft()
        if t == goal:
            path = []
            while t is not None:
                path.append(t)
                t = prev[t]
            return path[::-1]
        for n in sorted(edges.get(t, ())):
            if n not in prev:
                prev[n] = t
                queue.append(n)
    return None


def interface_users(tree, path, own, users):
    """The other targets that include a library's header: when there are
    any, the header is part of the library's interface. A header of
    another library that own compiles by path is none of own's."""
    if not path.endswith(HEADER_EXTENSIONS) or not tree.is_library(own) or tree.owner(path)[0] != own:
        return []
    return sorted(u for u in users.get(path, ()) if u != own and own not in tree.compiles_of[u])


def link_line(tree, own, lib):
    """`<CMakeLists.txt>[:line]` of the folder declaring own, at the first
    line naming lib."""
    where = tree.cmake_lists(own)
    word = re.compile(r"(?<![\w:-])" + re.escape(lib) + r"(?![\w:-])")
    try:
        with open(os.path.join(tree.source_dir, where), encoding="utf-8", errors="replace") as f:
            for number, text in enumerate(f, 1):
                if word.search(text.split("#", 1)[0]):
                    return f"{where}:{number}"
    except OSError:
        pass
    return where


def check(tree):
    """Returns (violations, stats); each violation is a dict with the
    including file and line (or the CMakeLists.txt of a link), the header,
    both targets, the kind ('missing', 'cycle', 'link-cycle' for a cycle
    that declared links close with no include needing them, or 'floor' for a
    link or include against the floors, 'spelling' for an include of ours
    named otherwise than the tree names its headers) and the text to print."""
    users = tree.compute_users()
    found = []          # (file, line, spelled, own, lib, is_header_file)
    uncompiled = {}     # (file, line, own, lib) -> lib's source of the header that own does not compile
    spellings = []
    spelled_seen = set()
    files = 0
    unchecked = 0
    unbuilt_helpers = 0
    test_headers = tree.test_headers()
    helper_seen = set()
    for path in tree.tree_files():
        checks = tree.checks_of(path, users)
        if not checks:
            if path.endswith(SOURCE_EXTENSIONS):
                unchecked += 1
            elif tree.is_floating(path, users):
                unbuilt_helpers += 1
            continue
        files += 1
        seen = set()
        for own, quote_dirs, angle_dirs in checks:
            if path in test_headers and is_production(tree, own):
                # Included by production code: that include is the finding
                # (below, at the including line), not the helper's own lines.
                continue
            for line, spelled, header in tree.includes(path, quote_dirs, angle_dirs):
                if (header is not None and header in test_headers and is_production(tree, own)
                        and (path, line, own) not in helper_seen):
                    helper_seen.add((path, line, own))
                    text = (f"{tree.rel(path)}:{line}: includes \"{spelled}\", a helper of the tests"
                            f" ({tree.rel(header)}: {test_header_reason(tree, header)}), but {own} is no test"
                            f"\n    fix: drop the include; move what {own} needs out of the helper into a header"
                            f" of {own} or of a library it links")
                    spellings.append({"file": tree.rel(path), "line": line, "header": spelled, "own": own,
                                      "lib": "", "kind": "test-helper", "text": text})
                    continue
                if header is None and (path, line) in tree.unfollowed and (path, line) not in spelled_seen:
                    spelled_seen.add((path, line))
                    text = (f"{tree.rel(path)}:{line}: includes the header a macro names ({spelled}), which no"
                            f" #define of the file nor -D of its compile lines gives as \"header\" or <header>,"
                            f" so the check cannot follow it"
                            f"\n    fix: spell the header in the #include, or define the macro as one header"
                            f" (#define {spelled.split()[0]} \"path/to/header.h\") in the file or on the"
                            f" compile line")
                    spellings.append({"file": tree.rel(path), "line": line, "header": spelled, "own": own,
                                      "lib": "", "kind": "macro", "text": text})
                if header is not None and (path, line) not in spelled_seen:
                    spelled_seen.add((path, line))
                    wrong = misspelled(tree, path, line, spelled, header)
                    if wrong is not None:
                        spellings.append({"file": tree.rel(path), "line": line, "header": spelled, "own": own,
                                          "lib": "", "kind": "spelling", "text": wrong})
                if header is None or tree.is_floating(header, users):
                    continue
                lib, _ = tree.owner(header)
                if lib is None or lib == own:
                    continue
                if lib in tree.compiles_of[own]:
                    # A program compiling some of lib's sources by path may
                    # include the headers of those sources, not every header
                    # of lib: one whose source it leaves out links only
                    # where another library brings that source along.
                    source = tree.uncompiled_source(own, lib, header)
                    if source is None:
                        continue
                    uncompiled[(path, line, own, lib)] = source
                generating = tree.generating_libraries(header)
                if generating and any(g == own or g in tree.visible(own) for g in generating):
                    continue
                # One finding a line and library: a macro may name several
                # headers on one line.
                if (line, own, lib) in seen:
                    continue
                seen.add((line, own, lib))
                found.append((path, line, spelled, own, lib, path.endswith(HEADER_EXTENSIONS)))

    # The graph of what libraries use: declared links and the includes that
    # no link declares. A declared include is in a cycle only when the
    # declared links alone close it: an undeclared include that closes a
    # cycle through declared links is reported by itself, not with every
    # declared include along the cycle.
    declared = {name: set(deps) for name, deps in tree.links.items()}
    uses = defaultdict(set)
    for name, deps in declared.items():
        uses[name].update(deps)
    included = set()
    for _, _, _, own, lib, _ in found:
        included.add((own, lib))
        if lib not in tree.closure(own):
            uses[own].add(lib)

    # A cycle the declared links close is the links' fault where one of them
    # carries no include: that link (added for code not written yet, or
    # left behind) is named in its CMakeLists.txt, and the includes along
    # the cycle are not blamed for it.
    violations = []
    floor_links = set()
    violations.extend(tree_faults(tree))
    violations.extend(helper_faults(tree, declared))
    if tree.floors is not None:
        violations.extend(floor_faults(tree, declared, floor_links))
        violations.extend(source_faults(tree))
    idle_cycle_links = set()
    for own in sorted(declared):
        if not tree.is_library(own):
            continue
        for lib in sorted(declared[own]):
            if (own, lib) in included or not tree.is_library(lib):
                continue
            back = find_path(declared, lib, own)
            if back is None:
                continue
            idle_cycle_links.add((own, lib))
            cycle = " -> ".join([own] + back)
            where = link_line(tree, own, lib)
            text = (f"{where}: {own} links {lib}, which closes a cycle {cycle}"
                    f"\n    fix: no include of {own} uses {lib}: drop {lib} from the links of {own}"
                    f" in {tree.cmake_lists(own)}, or move the code so the libraries depend one way only")
            violations.append({"file": where, "line": 0, "header": "", "own": own, "lib": lib,
                               "kind": "link-cycle", "text": text})

    def through_idle_link(own, lib, back):
        hops = find_path(declared, own, lib) or []
        ring = hops + back[1:]
        return any((a, b) in idle_cycle_links for a, b in zip(ring, ring[1:]))

    cycles = []
    for path, line, spelled, own, lib, is_header in found:
        depends = lib in tree.closure(own)
        where = f"{tree.rel(path)}:{line}: includes <{spelled}> of {lib}"
        if lib in tree.helpers and is_production(tree, own):
            # A link to the helper is named at the link, with the same fix.
            if lib in declared.get(own, ()):
                continue
            text = (f"{where}, a helper of the tests ({tree.cmake_lists(lib)}), but {own} is no test"
                    f"\n    fix: drop the include; {helper_fix(tree, own)}; linking {lib} would not help")
            violations.append({"file": tree.rel(path), "line": line, "header": spelled, "own": own,
                               "lib": lib, "kind": "test-helper", "text": text})
            continue
        fault = tree.floor_fault(own, lib)
        if fault is not None:
            # A link that goes against the floors is named once at the link;
            # the includes it carries are not repeated.
            if depends:
                continue
            text = (f"{where}, but {own} is on the floor {fault[0]} and {lib} on {fault[1]},"
                    f" which {fault[0]} does not stand on ({stands_on(tree, fault[0])})"
                    f"\n    fix: move the code it needs to a floor {fault[0]} stands on;"
                    f" linking {lib} would not help")
            violations.append({"file": tree.rel(path), "line": line, "header": spelled, "own": own,
                               "lib": lib, "kind": "floor", "text": text})
            continue
        back = find_path(declared if depends else uses, lib, own)
        if back is not None:
            if depends and through_idle_link(own, lib, back):
                continue
            cycle = " -> ".join([own] + back)
            if depends:
                text = f"{where}, which closes a cycle {cycle}"
            else:
                text = f"{where}, but {own} does not depend on it"
            text += (f"\n    fix: the include closes a cycle {cycle}; move the code it needs so the"
                     f" libraries depend one way only (linking {lib} would not help)")
            cycles.append({"file": tree.rel(path), "line": line, "header": spelled, "own": own,
                           "lib": lib, "kind": "cycle", "text": text})
            continue
        elif lib not in tree.visible(own):
            if not tree.is_library(own):
                how = "the DEPS" if own.endswith("_test") else "the target_link_libraries"
            elif is_header:
                how = "the DEPS (the header is part of its interface)"
            else:
                how = "the PRIVATE_DEPS (or DEPS if its headers need it too)"
            source = uncompiled.get((path, line, own, lib))
            if source is not None:
                text = (f"{where}, whose source {tree.rel(source)} {own} does not compile (it compiles"
                        f" other sources of {lib} by path)"
                        f"\n    fix: add {tree.rel(source)} to the sources of {own} in {tree.cmake_lists(own)},"
                        f" or add {lib} to {how} of {own} instead of compiling its sources")
            elif depends:
                hops = find_path(declared, own, lib)
                text = (f"{where}, which {own} reaches only through a private link"
                        f" ({' -> '.join(hops)})")
            else:
                text = f"{where}, but {own} does not depend on it"
            if source is None:
                text += f"\n    fix: add {lib} to {how} of {own} in {tree.cmake_lists(own)}"
            kind = "missing"
        elif lib not in tree.exported(own) and interface_users(tree, path, own, users):
            outside = interface_users(tree, path, own, users)
            named = ", ".join(outside[:3]) + (", ..." if len(outside) > 3 else "")
            text = (f"{where}, which {own} does not pass on to the users of the header ({named})"
                    f"\n    fix: add {lib} to the DEPS (the header is part of its interface) of {own}"
                    f" in {tree.cmake_lists(own)}")
            kind = "missing"
        else:
            continue
        violations.append({"file": tree.rel(path), "line": line, "header": spelled, "own": own,
                           "lib": lib, "kind": kind, "text": text})
    violations.extend(one_per_cycle(tree, uses, cycles))
    violations.extend(spellings)
    stats = {"files": files, "unchecked_sources": unchecked, "unchecked_helpers": unbuilt_helpers}
    return violations, stats


def spellings_of(tree, header):
    """The ways a header of the tree may be named in an #include: its path
    from the repository root, or for a header of a library's include/
    folder its path from that folder only (the analyser's libraries
    publish those folders, and their headers are named as their users
    outside the tree name them). A generated header is named as its
    generator lays it out, so any spelling that finds it is its own."""
    rel = os.path.relpath(header, tree.source_dir).replace(os.sep, "/")
    marker = "/include/"
    if marker in "/" + rel:
        return {("/" + rel).rsplit(marker, 1)[1]}
    return {rel}


def misspelled(tree, path, line, spelled, header):
    """The finding for an include of one of our headers spelled otherwise
    than from the root, or from its include/ folder for a header in one,
    or None. A header beside
    the including file (a library's private header in its source folder,
    a test's helper) may be named alone."""
    if tree.in_binary_dir(header) or tree.in_binary_dir(path):
        return None
    forms = spellings_of(tree, header)
    if spelled in forms:
        return None
    if "/" not in spelled and os.path.dirname(path) == os.path.dirname(header):
        return None
    want = " or ".join(f'"{f}"' for f in sorted(forms, key=len))
    return (f"{tree.rel(path)}:{line}: includes \"{spelled}\", which is {tree.rel(header)}"
            f"\n    fix: spell it {want}")


def stands_on(tree, floor):
    below = sorted(tree.floors.below(floor) - {floor}, key=tree.floors.order.index)
    return f"it stands on {', '.join(below)}" if below else "it stands on no other floor"


def floor_faults(tree, declared, faulty):
    """Targets on no floor, and links from one floor to a floor it does not
    stand on; the links found are added to `faulty`."""
    found = []
    for name in sorted(tree.targets):
        if name in tree.test_code or tree.targets[name]["type"] == "UTILITY":
            continue
        d = tree.targets[name]["dir"]
        if d == tree.source_dir or not d.startswith(tree.source_dir + os.sep):
            continue
        if tree.floor(name) is None:
            where = tree.cmake_lists(name)
            text = (f"{where}: {name} is in {tree.rel_dir(name)}, which no floor holds"
                    f"\n    fix: add the folder to the floor it belongs on in"
                    f" {os.path.relpath(tree.floors.path, tree.source_dir)} (the README's Layout shows the floors)")
            found.append({"file": where, "line": 0, "header": "", "own": name, "lib": "",
                          "kind": "floor", "text": text})
            continue
        for lib in sorted(declared.get(name, ())):
            fault = tree.floor_fault(name, lib)
            if fault is None or lib in tree.helpers:
                continue
            faulty.add((name, lib))
            where = link_line(tree, name, lib)
            text = (f"{where}: {name} links {lib}, but {name} is on the floor {fault[0]} and {lib} on"
                    f" {fault[1]}, which {fault[0]} does not stand on ({stands_on(tree, fault[0])})"
                    f"\n    fix: drop {lib} from the links of {name} in {tree.cmake_lists(name)} and move the"
                    f" code {name} needs to a floor {fault[0]} stands on")
            found.append({"file": where, "line": 0, "header": "", "own": name, "lib": lib,
                          "kind": "floor", "text": text})
    return found


def is_production(tree, name):
    """A library or program of the tree that is no test code."""
    t = tree.targets[name]
    if name in tree.test_code or t["type"] == "UTILITY" or name == "lum_test_main":
        return False
    return t["dir"] != tree.source_dir and t["dir"].startswith(tree.source_dir + os.sep)


def test_header_reason(tree, header):
    if os.path.basename(header).endswith(TEST_SUPPORT_SUFFIX):
        return "named so"
    return "it includes the tests' support"


def helper_fix(tree, name):
    return (f"move what {name} needs out of the helper into a library of the floor {tree.floor(name)} or one it"
            f" stands on; if {name} itself serves only the tests, declare it so"
            f" (lum_test_library, or lum_test_helper(<target>) for a program or a library made otherwise)"
            f" in {tree.cmake_lists(name)}")


def helper_faults(tree, declared):
    """Production targets linking a library declared as the tests' helper,
    and shipped targets declared helpers (which would stand on every
    floor)."""
    found = []
    for name in sorted(tree.shipped_helpers):
        where = tree.cmake_lists(name)
        text = (f"{where}: {name} is declared a helper of the tests (lum_test_helper), but this configuration"
                f" builds no test and builds {name}: it ships, and a helper would stand on every floor"
                f"\n    fix: drop lum_test_helper({name}), or build {name} only with the tests"
                f" (if(LUMETRA_BUILD_TESTS))")
        found.append({"file": where, "line": 0, "header": "", "own": name, "lib": "",
                      "kind": "test-helper", "text": text})
    for name in sorted(declared):
        if not is_production(tree, name):
            continue
        for lib in sorted(declared[name]):
            if lib not in tree.helpers:
                continue
            where = link_line(tree, name, lib)
            text = (f"{where}: {name} links {lib}, a helper of the tests ({tree.cmake_lists(lib)}), but {name}"
                    f" is no test"
                    f"\n    fix: drop {lib} from the links of {name}; {helper_fix(tree, name)}")
            found.append({"file": where, "line": 0, "header": "", "own": name, "lib": lib,
                          "kind": "test-helper", "text": text})
    return found


def source_faults(tree):
    """Targets compiling a source of a floor they do not stand on by its
    path (a library listing another floor's .cpp among its sources)."""
    found = []
    if tree.floors is None:
        return found
    compiles = defaultdict(set)
    for path, users in tree.compiled_by.items():
        if tree.in_binary_dir(path) or not path.startswith(tree.source_dir + os.sep):
            continue
        for t, _, _ in users:
            compiles[t].add(path)
    for name in sorted(compiles):
        if not is_production(tree, name):
            continue
        mine = tree.floor(name)
        if mine is None:
            continue
        for path in sorted(compiles[name]):
            rel = tree.rel(path)
            theirs = tree.floors.of(os.path.dirname(rel).replace(os.sep, "/"))
            where = link_line(tree, name, os.path.basename(path))
            if theirs is None:
                # A folder no floor names (one with no library of its own,
                # which no folder rule would see) may not be compiled from.
                text = (f"{where}: {name} compiles {rel}, a source of a folder that no floor names"
                        f" ({os.path.relpath(tree.floors.path, tree.source_dir)}), so the floors cannot hold it"
                        f"\n    fix: move {rel} into a library's folder on a floor {mine} stands on"
                        f" ({stands_on(tree, mine)}), or give its folder a floor")
                found.append({"file": where, "line": 0, "header": rel, "own": name, "lib": "",
                              "kind": "floor", "text": text})
                continue
            if tree.floors.allows(mine, theirs):
                continue
            text = (f"{where}: {name} compiles {rel}, a source of the floor {theirs}, but {name} is on the floor"
                    f" {mine}, which does not stand on {theirs} ({stands_on(tree, mine)})"
                    f"\n    fix: drop {rel} from the sources of {name} in {tree.cmake_lists(name)} and move the"
                    f" code {name} needs to a floor {mine} stands on; compiling or linking it would not help")
            found.append({"file": where, "line": 0, "header": rel, "own": name, "lib": "",
                          "kind": "floor", "text": text})
    return found


def tree_faults(tree):
    """Top-level folders with a CMakeLists.txt that the root's list of
    trees leaves out: nothing of them is built, so nothing of them would
    be checked."""
    found = []
    if tree.trees is None:
        return found
    named = set(tree.trees)
    for entry in sorted(os.listdir(tree.source_dir)):
        d = os.path.join(tree.source_dir, entry)
        if (entry.startswith(".") or entry in SKIPPED_DIRS or entry in named or not os.path.isdir(d)
                or not os.path.isfile(os.path.join(d, "CMakeLists.txt"))
                or os.path.isfile(os.path.join(d, "CMakeCache.txt")) or tree.in_binary_dir(d)):
            continue
        where = os.path.join(entry, "CMakeLists.txt")
        text = (f"{where}: the top-level folder {entry} has a CMakeLists.txt, but the root CMakeLists.txt's list"
                f" of trees (LUM_TREES) does not name it: nothing of it is built or checked"
                f"\n    fix: add {entry} to LUM_TREES (or LUM_OPTIONAL_TREES) in CMakeLists.txt, and its floor"
                f" to {os.path.relpath(tree.floors.path, tree.source_dir) if tree.floors else 'floors.txt'}"
                f" and the README's Layout")
        found.append({"file": where, "line": 0, "header": "", "own": entry, "lib": "", "kind": "tree",
                      "text": text})
    found.extend(unread_folders(tree))
    return found


def unread_folders(tree):
    """Folders with a CMakeLists.txt, inside a tree this configuration
    builds, that no CMakeLists.txt adds: nothing of them is built, so
    nothing of them would be checked. A tree the configuration leaves out
    as a whole (an optional one) is its own configuration's to check."""
    found = []
    if tree.read_dirs is None:
        return found
    for entry in sorted(os.listdir(tree.source_dir)):
        top = os.path.join(tree.source_dir, entry)
        if os.path.realpath(top) not in tree.read_dirs:
            continue
        for d, subdirs, files in os.walk(top):
            subdirs[:] = sorted(s for s in subdirs if not s.startswith(".") and s not in SKIPPED_DIRS
                                and not tree.in_binary_dir(os.path.join(d, s))
                                and not os.path.isfile(os.path.join(d, s, "CMakeCache.txt")))
            if "CMakeLists.txt" not in files or os.path.realpath(d) in tree.read_dirs:
                continue
            rel = os.path.relpath(d, tree.source_dir)
            parent = os.path.dirname(rel)
            while parent and os.path.realpath(os.path.join(tree.source_dir, parent)) not in tree.read_dirs:
                parent = os.path.dirname(parent)
            parent_lists = os.path.join(parent, "CMakeLists.txt") if parent else "CMakeLists.txt"
            where = os.path.join(rel, "CMakeLists.txt")
            text = (f"{where}: the folder {rel} has a CMakeLists.txt, but no CMakeLists.txt of this"
                    f" configuration adds it: nothing of it is built or checked"
                    f"\n    fix: call lum_subdirectories() in {parent_lists} (it adds every sub-folder"
                    f" with a CMakeLists.txt), or add_subdirectory() it there")
            found.append({"file": where, "line": 0, "header": "", "own": rel, "lib": "", "kind": "tree",
                          "text": text})
    return found


def strongly_connected(edges):
    """{node: component id} of a directed graph (Tarjan's, without
    recursion)."""
    index, low, comp, stack, on_stack = {}, {}, {}, [], set()
    counter = [0]
    nodes = sorted(set(edges) | {n for targets in edges.values() for n in targets})
    for root in nodes:
        if root in index:
            continue
        work = [(root, iter(sorted(edges.get(root, ()))))]
        index[root] = low[root] = counter[0]
        counter[0] += 1
        stack.append(root)
        on_stack.add(root)
        while work:
            node, it = work[-1]
            advanced = False
            for n in it:
                if n not in index:
                    index[n] = low[n] = counter[0]
                    counter[0] += 1
                    stack.append(n)
                    on_stack.add(n)
                    work.append((n, iter(sorted(edges.get(n, ())))))
                    advanced = True
                    break
                if n in on_stack:
                    low[node] = min(low[node], index[n])
            if advanced:
                continue
            work.pop()
            if work:
                low[work[-1][0]] = min(low[work[-1][0]], low[node])
            if low[node] == index[node]:
                while True:
                    n = stack.pop()
                    on_stack.discard(n)
                    comp[n] = node
                    if n == node:
                        break
    return comp


def is_acyclic(nodes, edges, without):
    """Whether the graph `edges` restricted to `nodes`, less the edge
    `without`, has no cycle (Kahn's)."""
    indegree = {n: 0 for n in nodes}
    succ = {}
    for a in nodes:
        succ[a] = [b for b in edges.get(a, ()) if b in indegree and (a, b) != without]
        for b in succ[a]:
            indegree[b] += 1
    ready = [n for n, d in indegree.items() if d == 0]
    done = 0
    while ready:
        n = ready.pop()
        done += 1
        for b in succ[n]:
            indegree[b] -= 1
            if indegree[b] == 0:
                ready.append(b)
    return done == len(nodes)


def link_of(tree, own, lib):
    """Where own declares its link to lib, or that it declares none."""
    if lib in tree.links.get(own, ()):
        return f"linked in {link_line(tree, own, lib)}"
    return "not linked"


def one_per_cycle(tree, uses, cycles):
    """One finding per set of libraries that cycles join, however many
    includes lie along them. Its first edge is one whose removal alone
    breaks every cycle of the set, when one does (fewest includes first
    among those, then by name); the other edges follow with their counts and
    where each is linked, so the finding names a new link as well as a new
    include."""
    if not cycles:
        return []
    comp = strongly_connected(uses)
    groups = defaultdict(list)
    for v in cycles:
        groups[comp.get(v["own"], v["own"])].append(v)
    result = []
    for root, members in sorted(groups.items(), key=lambda kv: min(m["own"] for m in kv[1])):
        nodes = {n for n, c in comp.items() if c == root}
        edges = defaultdict(list)
        for v in members:
            edges[(v["own"], v["lib"])].append(v)
        breaks = {e: is_acyclic(nodes, uses, e) for e in edges}
        ranked = sorted(edges.items(), key=lambda kv: (not breaks[kv[0]], len(kv[1]), kv[0]))
        (own, lib), vs = ranked[0]
        first = vs[0]
        if len(members) == 1:
            result.append(first)
            continue
        lines = [first["text"]]
        if breaks[(own, lib)]:
            others = [e for e, _ in ranked[1:] if breaks[e]]
            said = (f"    {own} -> {lib} ({len(vs)} include{'s' if len(vs) != 1 else ''}, {link_of(tree, own, lib)})"
                    f" is an edge whose removal alone breaks every cycle of these libraries")
            if others:
                said += f"; so is each of {', '.join(f'{a} -> {b}' for a, b in others)}"
        else:
            said = (f"    no one edge breaks every cycle of these libraries: more than one must go;"
                    f" {own} -> {lib} ({len(vs)} include{'s' if len(vs) != 1 else ''}, {link_of(tree, own, lib)})"
                    f" has the fewest includes")
        lines.append(said + "; the other edges:")
        for (a, b), evs in ranked[1:]:
            places = ", ".join(f"{v['file']}:{v['line']}" for v in evs[:3]) + (", ..." if len(evs) > 3 else "")
            lines.append(f"      {a} -> {b}: {len(evs)} include{'s' if len(evs) != 1 else ''} ({places}),"
                         f" {link_of(tree, a, b)}")
        merged = dict(first)
        merged["text"] = "\n".join(lines)
        merged["edges"] = [(a, b, len(evs)) for (a, b), evs in ranked]
        result.append(merged)
    return result


def read_allow_list(path):
    """Entries `own -> lib  # reason` (either name may hold shell wildcards,
    `modules_fuzz_* -> modules_fuzz`); returns {(own, lib): line number}."""
    entries = {}
    if not path:
        return entries
    with open(path) as f:
        for number, raw in enumerate(f, 1):
            body, _, reason = raw.partition("#")
            body = body.strip()
            if not body:
                continue
            m = re.fullmatch(r"(\S+)\s*->\s*(\S+)", body)
            if not m or not reason.strip():
                raise InputError(f"{path}:{number}: expected `<target> -> <library>  # reason`")
            entries[(m.group(1), m.group(2))] = number
    return entries


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build-dir", required=True, help="configured build folder")
    parser.add_argument("--allow", help="allow-list of known violations")
    parser.add_argument("--all", action="store_true", help="also print the allowed violations")
    parser.add_argument("--floors", help="the floors of the tree (default: scripts/includecheck/floors.txt"
                                         " of the configured tree, when it has one)")
    args = parser.parse_args(argv)

    start = time.monotonic()
    try:
        tree = Tree(args.build_dir, args.floors)
        allowed = read_allow_list(args.allow)
    except (InputError, OSError, ValueError, KeyError) as e:
        print(f"include check: {e}", file=sys.stderr)
        return 2
    violations, stats = check(tree)

    def entry_of(v):
        for own, lib in allowed:
            if fnmatch.fnmatchcase(v["own"], own) and fnmatch.fnmatchcase(v["lib"], lib):
                return (own, lib)
        return None

    new, known, matched = [], [], set()
    for v in violations:
        entry = entry_of(v)
        if entry is None:
            new.append(v)
        else:
            known.append(v)
            matched.add(entry)
    stale = sorted((line, own, lib) for (own, lib), line in allowed.items() if (own, lib) not in matched)

    for v in new:
        print(v["text"])
    if args.all:
        for v in known:
            print(v["text"] + "\n    (allowed)")
    for line, own, lib in stale:
        print(f"{args.allow}:{line}: {own} -> {lib} no longer occurs; remove the entry")
    print(f"include check: {stats['files']} files, {len(new)} new violations, {len(known)} allowed"
          f" ({len(matched)} allow-list entries), {len(stale)} stale entries,"
          f" {stats['unchecked_sources']} sources and {stats['unchecked_helpers']} helper headers of"
          f" programs not built in this configuration;"
          f" {time.monotonic() - start:.1f} s")
    return 1 if new or stale else 0


if __name__ == "__main__":
    sys.exit(main())

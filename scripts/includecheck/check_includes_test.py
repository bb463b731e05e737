"""Tests of check_includes.py on small made-up trees: a build folder with a
compile_commands.json and a library_graph.json, and the sources they name."""

import contextlib
import io
import json
import os
import re
import shutil
import subprocess
import tempfile
import unittest

import check_includes


class Fixture:
    """A tree under a temporary folder with its build folder inside it (as
    build/<preset> is) and a third-party package outside it."""

    def __init__(self):
        self.root = tempfile.mkdtemp(prefix="includecheck-")
        # A checkout path may hold any folder name, an include/ one too.
        self.src = os.path.join(self.root, "include", "src")
        self.bin = os.path.join(self.src, "build", "t")
        self.ext = os.path.join(self.root, "ext", "include")
        os.makedirs(self.bin)
        os.makedirs(self.ext)
        with open(os.path.join(self.bin, "CMakeCache.txt"), "w"):
            pass
        self.targets = []
        self.commands = []

    def close(self):
        shutil.rmtree(self.root, ignore_errors=True)

    def write(self, rel, text="", base=None):
        path = os.path.join(base or self.src, rel)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w") as f:
            f.write(text)
        return path

    def target(self, name, folder, links=(), kind="SHARED_LIBRARY", sources=(), listed=(), private=(),
               helper=False):
        """`links` are public (DEPS), `private` links reach no user of the
        target (PRIVATE_DEPS); `listed`: further entries of the target's
        sources (headers), as written, relative to its folder; `helper`: one
        of the tests' helpers (lum_test_library)."""
        self.targets.append({"name": name, "type": kind, "source_dir": os.path.join(self.src, folder),
                             "links": list(links) + list(private), "public_links": list(links),
                             "sources": list(sources) + list(listed), "test_helper": helper})
        for s in sources:
            path = s if os.path.isabs(s) else os.path.join(self.src, s)
            obj = os.path.join(folder, "CMakeFiles", f"{name}.dir", os.path.basename(path) + ".o")
            self.commands.append({
                "directory": self.bin,
                "command": f"/usr/bin/c++ -I{self.src} -I {self.bin} -isystem {self.ext} -o {obj} -c {path}",
                "file": path,
            })

    def run(self, allow=None, floors=None, trees=None, read=None):
        """`floors`: the lines of a floors file for the tree, if any;
        `trees`: the top-level folders the root's list names, if known;
        `read`: the folders whose CMakeLists.txt the configuration read
        ("" for the root), if known."""
        graph = {"source_dir": self.src, "binary_dir": self.bin, "targets": self.targets}
        if trees is not None:
            graph["trees"] = list(trees)
        if read is not None:
            graph["directories"] = [os.path.join(self.src, d) if d else self.src for d in read]
        with open(os.path.join(self.bin, "library_graph.json"), "w") as f:
            json.dump(graph, f)
        with open(os.path.join(self.bin, "compile_commands.json"), "w") as f:
            json.dump(self.commands, f)
        floors_path = None
        if floors is not None:
            floors_path = self.write("floors.txt", floors, base=self.root)
        tree = check_includes.Tree(self.bin, floors_path)
        violations, _ = check_includes.check(tree)
        return violations

    def main(self, allow_text):
        self.run()
        allow = self.write("allow.txt", allow_text, base=self.root)
        out = io.StringIO()
        with contextlib.redirect_stdout(out), contextlib.redirect_stderr(out):
            rc = check_includes.main(["--build-dir", self.bin, "--allow", allow])
        return rc, out.getvalue()


def summary(violations):
    return sorted((v["file"], v["line"], v["own"], v["lib"], v["kind"]) for v in violations)


class GraphTest(unittest.TestCase):
    def setUp(self):
        self.f = Fixture()
        self.addCleanup(lambda: self.f.close())

    def two_libraries(self, a_links=(), b_links=(), a_cpp='#include "b/b.h"\n'):
        f = self.f
        f.write("a/a.h")
        f.write("a/a.cpp", a_cpp)
        f.write("b/b.h")
        f.write("b/b.cpp", '#include "b/b.h"\n')
        f.target("a", "a", a_links, sources=["a/a.cpp"])
        f.target("b", "b", b_links, sources=["b/b.cpp"])

    def test_declared_links_decide(self):
        # (links of a, links of b, expected finding of a.cpp's include of b.h)
        cases = [
            ("direct", ["b"], [], []),
            ("through a generator expression", ["$<LINK_ONLY:b>"], [], []),
            ("missing", [], [], [("a/a.cpp", 3, "a", "b", "missing")]),
            ("closes a cycle", [], ["a"], [("a/a.cpp", 3, "a", "b", "cycle")]),
            # b's link to a carries no include: the link is the fault.
            ("declared both ways", ["b"], ["a"], [("b/CMakeLists.txt", 0, "b", "a", "link-cycle")]),
        ]
        for name, a_links, b_links, expected in cases:
            with self.subTest(name):
                self.f.close()
                self.f = Fixture()
                self.two_libraries(a_links, b_links, a_cpp='#include <vector>\n\n#include "b/b.h"\n')
                self.assertEqual(summary(self.f.run()), expected)

    def test_what_a_link_passes_on(self):
        # a.cpp includes d.h; a links b, and b, c link on as given:
        # (public links, private links) of a, b and c, expected finding.
        missing = [("a/a.cpp", 1, "a", "d", "missing")]
        cases = [
            ("linked directly", (["d"], []), ([], []), ([], []), []),
            ("linked privately", ([], ["d"]), ([], []), ([], []), []),
            ("b links it publicly", (["b"], []), (["d"], []), ([], []), []),
            ("through public links only", (["b"], []), (["c"], []), (["d"], []), []),
            ("b links it privately", (["b"], []), ([], ["d"]), ([], []), missing),
            ("a private link on the way", (["b"], []), ([], ["c"]), (["d"], []), missing),
            ("the last link private", (["b"], []), (["c"], []), ([], ["d"]), missing),
            ("a links b privately, b passes d on", ([], ["b"]), (["d"], []), ([], []), []),
        ]
        for name, (a_pub, a_priv), (b_pub, b_priv), (c_pub, c_priv), expected in cases:
            with self.subTest(name):
                self.f.close()
                self.f = Fixture()
                f = self.f
                for lib in "bcd":
                    f.write(f"{lib}/{lib}.h")
                    f.write(f"{lib}/{lib}.cpp")
                f.write("a/a.cpp", '#include "d/d.h"\n')
                f.target("a", "a", a_pub, sources=["a/a.cpp"], private=a_priv)
                f.target("b", "b", b_pub, sources=["b/b.cpp"], private=b_priv)
                f.target("c", "c", c_pub, sources=["c/c.cpp"], private=c_priv)
                f.target("d", "d", sources=["d/d.cpp"])
                self.assertEqual(summary(f.run()), expected)

    def test_private_link_of_a_linked_library_is_named(self):
        # The leak: p uses c's header, which it reaches only because b links
        # c for itself; when b drops that link, p breaks.
        f = self.f
        f.write("c/c.h")
        f.write("c/c.cpp")
        f.write("b/b.h")
        f.write("b/b.cpp", '#include "c/c.h"\n')
        f.write("p/p.cpp", '#include "b/b.h"\n#include "c/c.h"\n')
        f.target("b", "b", sources=["b/b.cpp"], private=["c"])
        f.target("c", "c", sources=["c/c.cpp"])
        f.target("p", "p", ["b"], sources=["p/p.cpp"])
        [v] = f.run()
        self.assertEqual((v["file"], v["line"], v["own"], v["lib"], v["kind"]), ("p/p.cpp", 2, "p", "c", "missing"))
        first, fix = v["text"].split("\n")
        self.assertEqual(first, "p/p.cpp:2: includes <c/c.h> of c, which p reaches only through a private link"
                                " (p -> b -> c)")
        self.assertEqual(fix.strip(), "fix: add c to the PRIVATE_DEPS (or DEPS if its headers need it too)"
                                      " of p in p/CMakeLists.txt")
        # Following the hint clears it.
        f.targets[-1]["links"].append("c")
        self.assertEqual(f.run(), [])

    def test_header_others_include_passes_on_what_it_includes(self):
        # b.h includes c.h: the header is b's interface when another target
        # includes it, and then b must pass c on (DEPS, not PRIVATE_DEPS).
        # (who includes b.h, b's public links, b's private links, expected)
        leak = [("b/b.h", 1, "b", "c", "missing")]
        cases = [
            ("only b's own source", "b", [], ["c"], []),
            ("another library, c private", "p", [], ["c"], leak),
            ("another library, c public", "p", ["c"], [], []),
            ("a test program, c private", "b_test", [], ["c"], leak),
        ]
        for name, user, b_pub, b_priv, expected in cases:
            with self.subTest(name):
                self.f.close()
                self.f = Fixture()
                f = self.f
                f.write("c/c.h")
                f.write("c/c.cpp")
                f.write("b/b.h", '#include "c/c.h"\n')
                f.write("b/b.cpp", '#include "b/b.h"\n')
                f.target("b", "b", b_pub, sources=["b/b.cpp"], private=b_priv)
                f.target("c", "c", sources=["c/c.cpp"])
                if user == "p":
                    f.write("p/p.cpp", '#include "b/b.h"\n')
                    f.target("p", "p", ["b"], sources=["p/p.cpp"])
                elif user == "b_test":
                    f.write("b/b_test.cpp", '#include "b/b.h"\n')
                    f.target("b_test", "b", ["b"], kind="EXECUTABLE", sources=["b/b_test.cpp"])
                violations = f.run()
                self.assertEqual(summary(violations), expected)
                if expected:
                    self.assertIn("fix: add c to the DEPS (the header is part of its interface) of b",
                                  violations[0]["text"])

    def test_message_names_the_include_and_the_fix(self):
        self.two_libraries(a_cpp='#include "a/a.h"\n#include "b/b.h"\n')
        [v] = self.f.run()
        first, fix = v["text"].split("\n")
        self.assertEqual(first, "a/a.cpp:2: includes <b/b.h> of b, but a does not depend on it")
        self.assertEqual(fix.strip(), "fix: add b to the PRIVATE_DEPS (or DEPS if its headers need it too)"
                                      " of a in a/CMakeLists.txt")

    def test_header_of_a_library_needs_a_public_link(self):
        self.two_libraries(a_cpp='#include "a/a.h"\n')
        self.f.write("a/a.h", '#pragma once\n#include "b/b.h"\n')
        [v] = self.f.run()
        self.assertEqual((v["file"], v["line"], v["own"], v["lib"]), ("a/a.h", 2, "a", "b"))
        self.assertIn("add b to the DEPS (the header is part of its interface) of a", v["text"])

    def test_cycle_message_names_the_cycle(self):
        f = self.f
        for lib in "abc":
            f.write(f"{lib}/{lib}.h")
        f.write("a/a.cpp", '#include "b/b.h"\n')
        f.write("b/b.cpp")
        f.write("c/c.cpp")
        f.target("a", "a", sources=["a/a.cpp"])
        f.target("b", "b", ["c"], sources=["b/b.cpp"])
        f.target("c", "c", ["a"], sources=["c/c.cpp"])
        [v] = f.run()
        self.assertEqual(v["kind"], "cycle")
        self.assertIn("closes a cycle a -> b -> c -> a", v["text"])

    def test_one_undeclared_include_closing_a_cycle_is_reported_alone(self):
        # c -> b -> a are declared and included; a's include of c closes the
        # cycle, and only that include is the fault.
        f = self.f
        for lib in "abc":
            f.write(f"{lib}/{lib}.h")
        f.write("a/a.cpp", '#include "c/c.h"\n')
        f.write("b/b.cpp", '#include "a/a.h"\n')
        f.write("c/c.cpp", '#include "b/b.h"\n')
        f.target("a", "a", sources=["a/a.cpp"])
        f.target("b", "b", ["a"], sources=["b/b.cpp"])
        f.target("c", "c", ["b"], sources=["c/c.cpp"])
        [v] = f.run()
        self.assertEqual((v["file"], v["own"], v["lib"], v["kind"]), ("a/a.cpp", "a", "c", "cycle"))
        self.assertIn("closes a cycle a -> c -> b -> a", v["text"])

    def test_includes_that_are_not_ours_or_not_code_are_ignored(self):
        f = self.f
        f.write("pkg/pkg.h", base=f.ext)
        f.write(".deps/dep/include/dep.h")
        f.write("b/node_modules/m/m.h")
        f.write("a/a.cpp", "\n".join([
            "#include <pkg/pkg.h>",               # third-party package
            "#include <.deps/dep/include/dep.h>",  # downloaded dependency inside the tree
            "#include <missing/header.h>",         # resolves nowhere
            '#include "b/node_modules/m/m.h"',     # a package installed into a library's folder
            '// #include "b/b.h"',
            '/* #include "b/b.h"',
            '   #include "b/b.h" */',
            'const char* s = "// not a comment"; /*',
            '#include "b/b.h" */',
            "",
        ]))
        f.write("b/b.h")
        f.write("b/b.cpp")
        f.target("a", "a", sources=["a/a.cpp"])
        f.target("b", "b", sources=["b/b.cpp"])
        self.assertEqual(f.run(), [])

    def test_generated_header_belongs_to_the_library_that_compiles_its_source(self):
        f = self.f
        # protoc's outputs exist only once built: the header is known anyway.
        gen_cc = os.path.join(f.bin, "api", "gen", "m.pb.cc")
        os.makedirs(os.path.dirname(gen_cc))
        f.write("a/a.cpp", '#include "api/gen/m.pb.h"\n')
        f.write("api/gen/svc.cpp")
        f.target("a", "a", sources=["a/a.cpp"])
        f.target("api_gen", "api/gen", sources=[gen_cc, "api/gen/svc.cpp"])
        self.assertEqual(summary(f.run()), [("a/a.cpp", 1, "a", "api_gen", "missing")])

    def test_header_generated_into_the_build_folder_belongs_to_its_folder(self):
        f = self.f
        f.write("b/shader_h.h", base=f.bin)
        f.write("a/a.cpp", '#include "b/shader_h.h"\n')
        f.write("b/b.cpp")
        f.target("a", "a", sources=["a/a.cpp"])
        f.target("b", "b", sources=["b/b.cpp"])
        self.assertEqual(summary(f.run()), [("a/a.cpp", 1, "a", "b", "missing")])
        # Any library of that folder may be the one the custom command is
        # declared for: linking it is enough.
        f.target("b_shaders", "b", kind="INTERFACE_LIBRARY")
        f.targets[0]["links"] = ["b_shaders"]
        self.assertEqual(f.run(), [])

    def test_header_in_an_include_folder_belongs_to_its_source(self):
        f = self.f
        f.write("pkg/include/pkg/x/x.h")
        f.write("pkg/x/x.cpp", '#include "pkg/x/x.h"\n')
        f.write("pkg/y/y.cpp")
        f.write("a/a.cpp", '#include "pkg/x/x.h"\n')
        f.target("a", "a", ["pkg_y"], sources=["a/a.cpp"])
        f.target("pkg_x", "pkg/x", sources=["pkg/x/x.cpp"])
        f.target("pkg_y", "pkg/y", sources=["pkg/y/y.cpp"])
        # The include folder is on the path of everything here.
        for c in f.commands:
            c["command"] += f" -I{f.src}/pkg/include"
        self.assertEqual(summary(f.run()), [("a/a.cpp", 1, "a", "pkg_x", "missing")])

    def split_package(self):
        """pkg's headers in one include folder, its code one library per
        folder of pkg/src, and pkg itself the union of them."""
        f = self.f
        f.write("pkg/include/pkg/options.h")
        f.write("pkg/include/pkg/x/types.h")
        f.write("pkg/include/pkg/x/deep/more.h")
        f.write("pkg/include/pkg/y/y.h")
        f.write("pkg/src/base.cpp")
        f.write("pkg/src/x/x.cpp")
        f.write("pkg/src/y/y.cpp")
        f.target("pkg_src", "pkg/src", sources=["pkg/src/base.cpp"])
        f.target("pkg_src_x", "pkg/src/x", sources=["pkg/src/x/x.cpp"])
        f.target("pkg_src_y", "pkg/src/y", sources=["pkg/src/y/y.cpp"], listed=["../../include/pkg/y/y.h"])
        f.target("pkg", "pkg", ["pkg_src", "pkg_src_x", "pkg_src_y"], kind="INTERFACE_LIBRARY")

    def test_header_of_a_shared_include_folder_belongs_to_the_library_of_its_subfolder(self):
        # (header a.cpp includes, what a links, expected finding)
        cases = [
            ("pkg/x/types.h", [], [("a/a.cpp", 1, "a", "pkg_src_x", "missing")]),
            ("pkg/x/types.h", ["pkg_src_x"], []),
            ("pkg/x/types.h", ["pkg_src_y"], [("a/a.cpp", 1, "a", "pkg_src_x", "missing")]),
            ("pkg/x/deep/more.h", [], [("a/a.cpp", 1, "a", "pkg_src_x", "missing")]),
            # Above the subfolders: the library of src/ itself, not the union.
            ("pkg/options.h", [], [("a/a.cpp", 1, "a", "pkg_src", "missing")]),
            ("pkg/y/y.h", [], [("a/a.cpp", 1, "a", "pkg_src_y", "missing")]),
            # The union depends on every member.
            ("pkg/x/types.h", ["pkg"], []),
            ("pkg/options.h", ["pkg"], []),
        ]
        for header, links, expected in cases:
            with self.subTest(header=header, links=links):
                self.f.close()
                self.f = Fixture()
                self.split_package()
                self.f.write("a/a.cpp", f"#include <{header}>\n")
                self.f.target("a", "a", links, sources=["a/a.cpp"])
                for c in self.f.commands:
                    c["command"] += f" -I{self.f.src}/pkg/include"
                self.assertEqual(summary(self.f.run()), expected)

    def test_header_listed_among_sources_belongs_to_that_library(self):
        # y.h sits in pkg/include/pkg/y, but z lists it: z owns it.
        self.split_package()
        f = self.f
        f.write("z/z.cpp")
        f.target("z", "z", sources=["z/z.cpp"], listed=["../pkg/include/pkg/y/y.h"])
        f.targets = [t for t in f.targets if t["name"] != "pkg_src_y"]
        f.target("pkg_src_y", "pkg/src/y", sources=["pkg/src/y/y.cpp"])
        f.write("a/a.cpp", "#include <pkg/y/y.h>\n")
        f.target("a", "a", ["pkg_src_y"], sources=["a/a.cpp"])
        for c in f.commands:
            c["command"] += f" -I{f.src}/pkg/include"
        self.assertEqual(summary(f.run()), [("a/a.cpp", 1, "a", "z", "missing")])

    def test_headers_of_a_shared_include_folder_follow_their_libraries_links(self):
        # x's header uses y's: x must link y, and y including x's back is a cycle.
        self.split_package()
        f = self.f
        for c in f.commands:
            c["command"] += f" -I{f.src}/pkg/include"
        f.write("pkg/include/pkg/x/types.h", "#include <pkg/y/y.h>\n")
        f.write("pkg/src/x/x.cpp", "#include <pkg/x/types.h>\n")
        self.assertEqual(summary(f.run()),
                         [("pkg/include/pkg/x/types.h", 1, "pkg_src_x", "pkg_src_y", "missing")])
        f.targets[1]["links"] = ["pkg_src_y"]
        f.write("pkg/src/y/y.cpp", "#include <pkg/x/deep/more.h>\n")
        self.assertEqual(summary(f.run()), [("pkg/src/y/y.cpp", 1, "pkg_src_y", "pkg_src_x", "cycle")])

    def test_header_outside_include_folders_stays_with_its_folder(self):
        f = self.f
        f.write("a/util.h")
        f.write("a/a.cpp", '#include "a/util.h"\n')
        f.write("b/util.cpp")
        f.write("c/c.cpp", '#include "a/util.h"\n')
        f.target("a", "a", sources=["a/a.cpp"])
        f.target("b", "b", sources=["b/util.cpp"])
        f.target("c", "c", ["b"], sources=["c/c.cpp"])
        self.assertEqual(summary(f.run()), [("c/c.cpp", 1, "c", "a", "missing")])

    def test_only_a_library_of_ours_owns_the_headers_of_its_folder(self):
        # pkg/include/pkg/x.h: no source of its name, no library of a folder it
        # mirrors; the nearest folder up the tree declares a library.
        # (what the parent declares, expected finding of d.cpp's include)
        cases = [
            # A list of prebuilt archives made by hand, in some configurations
            # only: it owns nothing, so it is never the advised fix.
            ("hand-made interface list", "lumx_archives", "INTERFACE_LIBRARY", [], []),
            # The folder's own library (every lum_library is named after its
            # folder), header-only or not, owns what no deeper library does.
            ("folder's own header-only library", "pkg", "INTERFACE_LIBRARY", [],
             [("d/d.cpp", 1, "d", "pkg", "missing")]),
            ("library compiling sources there", "pkgcore", "STATIC_LIBRARY", ["pkg/core.cpp"],
             [("d/d.cpp", 1, "d", "pkgcore", "missing")]),
        ]
        for name, parent, kind, sources, expected in cases:
            with self.subTest(name):
                self.f.close()
                self.f = f = Fixture()
                f.write("pkg/include/pkg/x.h")
                for s in sources:
                    f.write(s)
                f.write("d/d.cpp", '#include <pkg/x.h>\n')
                f.target(parent, "pkg", kind=kind, sources=sources)
                f.target("d", "d", sources=["d/d.cpp"])
                # d finds pkg/x.h through pkg/include.
                for c in f.commands:
                    if c["file"].endswith("d.cpp"):
                        c["command"] = c["command"].replace(" -o ", f" -I{f.src}/pkg/include -o ")
                self.assertEqual(summary(f.run()), expected)

    def test_quoted_include_looks_next_to_the_file_first(self):
        f = self.f
        f.write("a/local.h", '#include "b/b.h"\n')
        f.write("a/a.cpp", '#include "local.h"\n')
        f.write("b/b.h")
        f.write("b/b.cpp")
        f.target("a", "a", sources=["a/a.cpp"])
        f.target("b", "b", sources=["b/b.cpp"])
        self.assertEqual(summary(f.run()), [("a/local.h", 1, "a", "b", "missing")])

    def test_same_spelling_resolves_with_each_files_own_include_folders(self):
        f = self.f
        f.write("b/inc/cfg.h")
        f.write("b/b.cpp")
        f.write("d/inc/cfg.h")
        f.write("a/a.cpp", "#include <cfg.h>\n")
        f.write("d/d.cpp", "#include <cfg.h>\n")
        f.write("e/e.cpp", "#include <cfg.h>\n")
        f.target("a", "a", sources=["a/a.cpp"])
        f.target("b", "b", sources=["b/b.cpp"])
        f.target("d", "d", sources=["d/d.cpp"])
        f.target("e", "e", sources=["e/e.cpp"])
        f.commands[0]["command"] += f" -I{f.src}/b/inc"
        f.commands[2]["command"] += f" -I{f.src}/d/inc"
        f.commands[3]["command"] += f" -I{f.src}/b/inc"
        # (The bare <cfg.h> is a spelling finding too, which this case is not about.)
        links = [s for s in summary(f.run()) if s[4] != "spelling"]
        self.assertEqual(links, [("a/a.cpp", 1, "a", "b", "missing"), ("e/e.cpp", 1, "e", "b", "missing")])

    def test_test_helper_header_is_checked_for_the_programs_using_it(self):
        f = self.f
        f.write("a/a.h")
        f.write("a/a.cpp", '#include "a/a.h"\n')
        f.write("a/helper.h", '#include "b/b.h"\n')
        f.write("a/a_test.cpp", '#include "a/helper.h"\n')
        f.write("a/other_test.cpp", '#include "a/helper.h"\n')
        f.write("b/b.h")
        f.write("b/b.cpp")
        f.target("a", "a", sources=["a/a.cpp"])
        f.target("a_test", "a", ["a", "b"], kind="EXECUTABLE", sources=["a/a_test.cpp"])
        f.target("other_test", "a", kind="EXECUTABLE", sources=["a/other_test.cpp"])
        f.target("b", "b", sources=["b/b.cpp"])
        self.assertEqual(summary(f.run()), [("a/helper.h", 1, "other_test", "b", "missing")])

    def test_helper_of_programs_this_configuration_does_not_build(self):
        # A build without tests compiles neither a_test.cpp nor anything
        # else including a's test helper: the helper is not a's header, and
        # its include of the test-support library is no fault of a. The
        # same tree with the test built checks the helper for the test.
        f = self.f
        f.write("a/a.h")
        f.write("a/a.cpp", '#include "a/a.h"\n')
        f.write("a/test_support.h", '#include "a/a.h"\n#include "ts/ts.h"\n')
        f.write("a/a_test.cpp", '#include "a/test_support.h"\n')
        f.write("a/b_test.cpp", '#include "a/test_support.h"\n')
        f.write("ts/ts.h")
        f.write("ts/ts.cpp")
        f.target("a", "a", sources=["a/a.cpp"])
        f.target("ts", "ts", sources=["ts/ts.cpp"])
        self.assertEqual(f.run(), [])
        rc, out = f.main("")
        self.assertEqual(rc, 0, out)
        self.assertIn("2 sources and 1 helper headers of programs not built in this configuration", out)
        # A header of a that no program includes stays a's.
        f.write("a/orphan.h", '#include "ts/ts.h"\n')
        self.assertEqual(summary(f.run()), [("a/orphan.h", 1, "a", "ts", "missing")])
        f.write("a/orphan.h")
        # Built: the helper's includes follow the test's links.
        f.target("a_test", "a", ["a"], kind="EXECUTABLE", sources=["a/a_test.cpp"])
        self.assertEqual(summary(f.run()), [("a/test_support.h", 2, "a_test", "ts", "missing")])
        f.targets[-1]["links"].append("ts")
        f.targets[-1]["public_links"].append("ts")
        self.assertEqual(f.run(), [])

    def test_cycle_closed_by_links_alone_names_the_link(self):
        # util's header uses semver's; semver is then given a link to util
        # that nothing of semver uses yet: the new link is the fault, not
        # util's old include.
        f = self.f
        f.write("util/text.h", '#pragma once\n#include "semver/quote.h"\n')
        f.write("util/text.cpp", '#include "util/text.h"\n')
        f.write("semver/quote.h")
        f.write("semver/quote.cpp", '#include "semver/quote.h"\n')
        f.write("semver/CMakeLists.txt", "# Versions.\nlum_library(SOURCES quote.cpp\n  DEPS errors util)\n")
        f.target("util", "util", ["semver"], sources=["util/text.cpp"])
        f.target("semver", "semver", ["util"], sources=["semver/quote.cpp"])
        [v] = f.run()
        self.assertEqual((v["file"], v["own"], v["lib"], v["kind"]), ("semver/CMakeLists.txt:3", "semver", "util",
                                                                      "link-cycle"))
        first, fix = v["text"].split("\n")
        self.assertEqual(first, "semver/CMakeLists.txt:3: semver links util, which closes a cycle"
                                " semver -> util -> semver")
        self.assertIn("no include of semver uses util: drop util from the links of semver", fix)
        self.assertNotIn("util/text.h", v["text"])
        # Once semver's code uses util too, the libraries' code makes the
        # cycle: it is reported once, naming both edges.
        f.write("semver/quote.cpp", '#include "semver/quote.h"\n#include "util/text.h"\n')
        [v] = f.run()
        self.assertEqual((v["file"], v["line"], v["own"], v["lib"], v["kind"]),
                         ("semver/quote.cpp", 2, "semver", "util", "cycle"))
        # Both edges carry one include: each alone breaks the cycle, and
        # each is named with its link, so the new link is named too.
        self.assertIn("semver -> util (1 include, linked in semver/CMakeLists.txt:3) is an edge whose removal"
                      " alone breaks every cycle", v["text"])
        self.assertIn("util -> semver: 1 include (util/text.h:2), linked in util/CMakeLists.txt", v["text"])

    def test_program_compiling_a_library_source_itself_needs_no_link(self):
        f = self.f
        f.write("a/a.h")
        f.write("a/a.cpp", '#include "a/a.h"\n')
        f.write("p/main.cpp", '#include "a/a.h"\n')
        f.target("a", "a", sources=["a/a.cpp"])
        f.target("p", "p", kind="EXECUTABLE", sources=["p/main.cpp", "a/a.cpp"])
        self.assertEqual(f.run(), [])

    def test_library_compiling_another_librarys_source_does_not_own_its_header(self):
        # m compiles a/a.cpp by path and links what a.h needs (privately);
        # a test links a. a.h is a's interface, not m's: m need not pass
        # b on to a's users.
        f = self.f
        f.write("b/b.h")
        f.write("b/b.cpp", '#include "b/b.h"\n')
        f.write("a/a.h", '#include "b/b.h"\n')
        f.write("a/a.cpp", '#include "a/a.h"\n')
        f.write("a/a_test.cpp", '#include "a/a.h"\n')
        f.write("m/m.cpp", '#include "a/a.h"\n')
        f.target("b", "b", sources=["b/b.cpp"])
        f.target("a", "a", ["b"], sources=["a/a.cpp"])
        f.target("a_test", "a", ["a"], kind="EXECUTABLE", sources=["a/a_test.cpp"])
        f.target("m", "m", private=["b"], kind="MODULE_LIBRARY", sources=["m/m.cpp", "a/a.cpp"])
        self.assertEqual(f.run(), [])


HERE = os.path.dirname(os.path.abspath(__file__))
TOP = os.path.dirname(os.path.dirname(HERE))


class WrittenGraphTest(unittest.TestCase):
    """The graph the configure step writes: which links reach a library's
    users, for shared and static libraries and for links made outside
    lum_library."""

    def test_public_links_leave_out_private_ones(self):
        cmake = shutil.which("cmake")
        if cmake is None:
            self.skipTest("cmake is not on PATH")
        root = tempfile.mkdtemp(prefix="includecheck-graph-")
        self.addCleanup(lambda: shutil.rmtree(root, ignore_errors=True))
        for kind in ("SHARED", "STATIC"):
            with self.subTest(kind):
                src = os.path.join(root, kind)
                for folder in ("a", "b", "c", "d", "e"):
                    os.makedirs(os.path.join(src, folder))
                    with open(os.path.join(src, folder, f"{folder}.cpp"), "w") as f:
                        f.write(f"int {folder}_value() {{ return 1; }}\n")
                    with open(os.path.join(src, folder, "CMakeLists.txt"), "w") as f:
                        f.write({
                            "a": "lum_library(SOURCES a.cpp DEPS b PRIVATE_DEPS c)\n",
                            "b": "lum_library(SOURCES b.cpp)\n",
                            "c": "lum_library(SOURCES c.cpp)\n",
                            "d": "add_library(d STATIC d.cpp)\ntarget_link_libraries(d PUBLIC b PRIVATE c)\n",
                            "e": "lum_test_library(HEADER_ONLY DEPS b)\n",
                        }[folder])
                with open(os.path.join(src, "CMakeLists.txt"), "w") as f:
                    f.write(f"""cmake_minimum_required(VERSION 3.25)
project(project LANGUAGES CXX)
set(LUM_LIBRARY_KIND {kind})
include("{TOP}/cmake/LumetraTargets.cmake")
include("{HERE}/LibraryGraph.cmake")
foreach(folder b c a d e)
  add_subdirectory(${{folder}})
endforeach()
lum_test_helper(d)
lum_write_library_graph("${{PROJECT_BINARY_DIR}}/library_graph.json" TREES a b c d e)
""")
                build = os.path.join(src, "build")
                done = subprocess.run([cmake, "-S", src, "-B", build], capture_output=True, text=True)
                self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
                with open(os.path.join(build, "library_graph.json")) as f:
                    written = json.load(f)
                graph = {t["name"]: t for t in written["targets"]}
                self.assertEqual(written["trees"], ["a", "b", "c", "d", "e"])
                self.assertEqual({n for n, t in graph.items() if t["test_helper"]}, {"d", "e"})
                known = set(graph)

                def names(items):
                    return sorted({n for item in items for n in check_includes.link_names(item, known)})
                self.assertEqual(names(graph["a"]["links"]), ["b", "c"])
                self.assertEqual(names(graph["a"]["public_links"]), ["b"])
                self.assertEqual(names(graph["d"]["links"]), ["b", "c"])
                self.assertEqual(names(graph["d"]["public_links"]), ["b"])
                self.assertEqual(names(graph["e"]["public_links"]), ["b"])


class CommentTest(unittest.TestCase):
    def test_comments_are_blanked_and_literals_kept(self):
        cases = [
            ("line comment", 'a // b\nc', "a     \nc"),
            ("block comment keeps its newlines", "a /* b\nc */ d", "a     \n     d"),
            ("unterminated block comment", "a /* b", "a     "),
            ("comment marks in a string", 'x = "// /*"; // c', 'x = "// /*";     '),
            ("escaped quote in a string", 'x = "\\" //"; y', 'x = "\\" //"; y'),
            ("quote in a character literal", "c = '\"'; // q", "c = '\"';     "),
            ("string ends at its line", '"abc\n// c', '"abc\n    '),
            ("continued string line", '"a\\\n// b" //c', '"a\\\n// b"    '),
            ("block comment ends at the first close", "/*/ */ x /**/", "       x     "),
        ]
        for name, text, expected in cases:
            with self.subTest(name):
                self.assertEqual(check_includes.blank_comments(text), expected)


class AllowListTest(unittest.TestCase):
    def setUp(self):
        self.f = Fixture()
        self.addCleanup(lambda: self.f.close())
        f = self.f
        f.write("a/a.cpp", '#include "b/b.h"\n')
        f.write("b/b.h")
        f.write("b/b.cpp")
        f.write("fuzz_x/x.cpp", '#include "b/b.h"\n')
        f.target("a", "a", sources=["a/a.cpp"])
        f.target("b", "b", sources=["b/b.cpp"])
        f.target("fuzz_x", "fuzz_x", sources=["fuzz_x/x.cpp"])

    def test_outcomes(self):
        cases = [
            ("nothing allowed", "", 1, ["a/a.cpp:1: includes <b/b.h> of b", "fuzz_x/x.cpp:1:"]),
            ("all allowed", "a -> b  # to be untied\nfuzz_* -> b  # to be untied\n", 0, ["0 new violations"]),
            ("one left", "a -> b  # to be untied\n", 1, ["fuzz_x/x.cpp:1: includes <b/b.h> of b"]),
            ("stale entry", "a -> b  # x\nfuzz_* -> b  # x\nc -> b  # fixed long ago\n", 1,
             ["allow.txt:3: c -> b no longer occurs; remove the entry"]),
            ("entry without a reason", "a -> b\n", 2, ["expected `<target> -> <library>  # reason`"]),
        ]
        for name, allow, rc, needles in cases:
            with self.subTest(name):
                got_rc, out = self.f.main(allow)
                self.assertEqual(got_rc, rc, out)
                for needle in needles:
                    self.assertIn(needle, out)
                if name == "one left":
                    self.assertNotIn("a/a.cpp:1:", out)

    def test_missing_build_files_are_an_input_error(self):
        out = io.StringIO()
        with contextlib.redirect_stderr(out):
            rc = check_includes.main(["--build-dir", os.path.join(self.f.root, "nowhere")])
        self.assertEqual(rc, 2)
        self.assertIn("configure the build first", out.getvalue())


FLOORS = """# bottom first
base: base
low: low | on base
high: high high2 | on low
side: side | on base
"""


class FloorTest(unittest.TestCase):
    """The floors: which floor may use which, whatever the links say."""

    def setUp(self):
        self.f = Fixture()
        self.addCleanup(lambda: self.f.close())

    def tree(self, own_folder, own_links=(), own_private=(), include="high/h.h", kind="SHARED_LIBRARY",
             test_main=False):
        """A library (or program) `own` in `own_folder` including `include`,
        beside libraries on each floor."""
        f = self.f
        for folder, name in (("base", "base"), ("low", "low"), ("high", "high"), ("high2", "high2"),
                             ("side", "side")):
            f.write(f"{folder}/{name[0]}.h")
            f.write(f"{folder}/{name}.cpp")
            f.target(name, folder, sources=[f"{folder}/{name}.cpp"])
        f.write(f"{own_folder}/own.cpp", f'#include "{include}"\n')
        links = list(own_links) + (["lum_test_main"] if test_main else [])
        f.target("own", own_folder, links, kind=kind, sources=[f"{own_folder}/own.cpp"], private=own_private)
        # The configuration builds tests (as the one CI runs does), so every
        # library is held to its floor, linked or not.
        f.target("lum_test_main", ".", kind="STATIC_LIBRARY")
        f.write("base/base_test.cpp", '#include "base/b.h"\n')
        f.target("base_test", "base", ["base", "lum_test_main"], kind="EXECUTABLE", sources=["base/base_test.cpp"])
        return f.run(floors=FLOORS)

    def test_floors_decide_what_a_target_may_use(self):
        # (case, folder of own, public links, private links, included header, kind, test, expected)
        floor = "floor"
        cases = [
            ("include upward, no link", "low", [], [], "high/h.h", "SHARED_LIBRARY", False,
             [("low/own.cpp", 1, "own", "high", floor)]),
            ("upward link made private", "low", [], ["high"], "high/h.h", "SHARED_LIBRARY", False,
             [("low/CMakeLists.txt", 0, "own", "high", floor)]),
            ("upward link made public", "low", ["high"], [], "high/h.h", "SHARED_LIBRARY", False,
             [("low/CMakeLists.txt", 0, "own", "high", floor)]),
            ("sideways to a floor not stood on", "low", ["side"], [], "side/s.h", "SHARED_LIBRARY", False,
             [("low/CMakeLists.txt", 0, "own", "side", floor)]),
            ("a program is held too", "low", ["high"], [], "high/h.h", "EXECUTABLE", False,
             [("low/CMakeLists.txt", 0, "own", "high", floor)]),
            ("down two floors", "high", ["base"], [], "base/b.h", "SHARED_LIBRARY", False, []),
            ("own floor, other folder", "high", ["high2"], [], "high2/h.h", "SHARED_LIBRARY", False, []),
            ("own floor, no link: the link is missing", "high", [], [], "high2/h.h", "SHARED_LIBRARY", False,
             [("high/own.cpp", 1, "own", "high2", "missing")]),
            ("a test stands on every floor", "low", ["high"], [], "high/h.h", "EXECUTABLE", True, []),
            ("a folder on no floor", "elsewhere", ["base"], [], "base/b.h", "SHARED_LIBRARY", False,
             [("elsewhere/CMakeLists.txt", 0, "own", "", floor)]),
        ]
        for name, folder, pub, priv, include, kind, test, expected in cases:
            with self.subTest(name):
                self.f.close()
                self.f = Fixture()
                got = self.tree(folder, pub, priv, include, kind, test)
                self.assertEqual(summary(got), expected)
                for v in got:
                    if v["kind"] == floor and v["lib"]:
                        self.assertIn("does not stand on", v["text"])
                        self.assertNotIn("DEPS of", v["text"])  # no advice to link upward

    def test_objects_compiled_in_are_a_link(self):
        # (case, folder of own, the library whose objects it compiles in, expected)
        cases = [
            ("of a floor not stood on", "low", "high", [("low/CMakeLists.txt", 0, "own", "high", "floor")]),
            ("of a floor below", "high", "base", []),
        ]
        for name, folder, lib, expected in cases:
            with self.subTest(name):
                self.f.close()
                self.f = f = Fixture()
                for d in ("base", "low", "high"):
                    f.write(f"{d}/{d[0]}.h")
                    f.write(f"{d}/{d}.cpp")
                    f.target(d, d, sources=[f"{d}/{d}.cpp"])
                f.write(f"{folder}/own.cpp")
                f.target("own", folder, kind="EXECUTABLE", sources=[f"{folder}/own.cpp"],
                         listed=[f"$<TARGET_OBJECTS:{lib}>"])
                f.target("lum_test_main", ".", kind="STATIC_LIBRARY")
                self.assertEqual(summary(f.run(floors=FLOORS)), expected)

    def test_message_names_both_floors_and_what_the_floor_stands_on(self):
        [v] = self.tree("low", [], ["high"])
        first, fix = v["text"].split("\n")
        self.assertEqual(first, "low/CMakeLists.txt: own links high, but own is on the floor low and high on"
                                " high, which low does not stand on (it stands on base)")
        self.assertIn("drop high from the links of own in low/CMakeLists.txt", fix)

    def test_declared_helpers_and_who_may_use_them(self):
        # A helper library in base/testing links and includes the floor high;
        # `user` in base links and/or includes it.
        # (case, helper declared, user: None / "test" / "test-helper" / a
        #  target type, user links it, user includes its header, tests built,
        #  expected)
        helper_floor = ("base/testing/CMakeLists.txt", 0, "base_testing", "high", "floor")
        link = ("base/CMakeLists.txt", 0, "user", "base_testing", "test-helper")
        include = ("base/user.cpp", 1, "user", "base_testing", "test-helper")
        cases = [
            ("declared, tests link it", True, "test", True, True, True, []),
            ("declared, nothing links it in a build without tests", True, None, False, False, False, []),
            ("declared, a program a test starts declared too", True, "test-helper", True, True, True, []),
            # Whoever links it, a library not declared is production code.
            ("not declared, only tests link it", False, "test", True, True, True, [helper_floor]),
            ("not declared, nothing links it", False, None, False, False, False, [helper_floor]),
            ("declared, a program links it", True, "EXECUTABLE", True, False, True, [link]),
            ("declared, a library links it", True, "SHARED_LIBRARY", True, False, True, [link]),
            ("declared, a library links and includes it", True, "SHARED_LIBRARY", True, True, True, [link]),
            ("declared, a library includes it unlinked", True, "SHARED_LIBRARY", False, True, True, [include]),
            # A program declared a helper where no test is built is one the
            # configuration ships: held to its floor like any program.
            ("declared, a program declared too in a build without tests", True, "test-helper", True, True, False,
             [("base/CMakeLists.txt", 0, "user", "", "test-helper"), link]),
        ]
        for name, declared, user, links, includes, tests, expected in cases:
            with self.subTest(name):
                self.f.close()
                self.f = Fixture()
                f = self.f
                for folder in ("base", "high"):
                    f.write(f"{folder}/{folder[0]}.h")
                    f.write(f"{folder}/{folder}.cpp")
                    f.target(folder, folder, sources=[f"{folder}/{folder}.cpp"])
                f.write("base/testing/fixture.h")
                f.write("base/testing/fixture.cpp", '#include "base/testing/fixture.h"\n#include "high/h.h"\n')
                f.target("base_testing", "base/testing", ["high"], sources=["base/testing/fixture.cpp"],
                         helper=declared)
                if tests:
                    f.target("lum_test_main", ".", kind="STATIC_LIBRARY")
                if user is not None:
                    f.write("base/user.cpp", '#include "base/testing/fixture.h"\n' if includes else "")
                    user_links = ["base"] + (["base_testing"] if links else [])
                    if user == "test":
                        f.target("user", "base", user_links + ["lum_test_main"], kind="EXECUTABLE",
                                 sources=["base/user.cpp"])
                    elif user == "test-helper":
                        f.target("user", "base", user_links, kind="EXECUTABLE", sources=["base/user.cpp"],
                                 helper=True)
                    else:
                        f.target("user", "base", user_links, kind=user, sources=["base/user.cpp"])
                got = f.run(floors=FLOORS)
                self.assertEqual(summary(got), expected, [v["text"] for v in got])
                for v in got:
                    if v["kind"] == "test-helper" and not v["lib"]:
                        self.assertIn("user is declared a helper of the tests (lum_test_helper), but this"
                                      " configuration builds no test", v["text"])
                        self.assertIn("fix: drop lum_test_helper(user)", v["text"])
                    elif v["kind"] == "test-helper":
                        self.assertIn("a helper of the tests (base/testing/CMakeLists.txt), but user is no test",
                                      v["text"])
                        fix = v["text"].split("fix:")[1]
                        self.assertIn("declare it so (lum_test_library", fix)
                        self.assertIn("into a library of the floor base", fix)
                        self.assertNotIn("DEPS", fix)  # no advice to link the helper

    def test_production_includes_no_helper_header_of_a_folder(self):
        # Helper headers beside a library's tests, in no helper library:
        # named so, including the test framework, or a helper library's
        # header (directly or through another helper header).
        # (case, header a/a.cpp includes, text of that header, expected)
        helper = [("a/a.cpp", 1, "a", "", "test-helper")]
        cases = [
            ("named so", "a/run_test_support.h", "", helper),
            ("including the framework", "a/fixture.h", "#include <gtest/gtest.h>\n", helper),
            # The fix is at the production include, not the helper's own line.
            ("including a helper library", "a/peers.h", '#include "t/t.h"\n', helper),
            ("through another helper header", "a/outer.h", '#include "a/peers.h"\n', helper),
            ("a plain header", "a/plain.h", '#include <vector>\n', []),
        ]
        for name, header, text, expected in cases:
            with self.subTest(name):
                self.f.close()
                self.f = f = Fixture()
                f.write("ext/gtest/gtest.h", base=f.root)
                f.write("t/t.h")
                f.write("t/t.cpp", '#include "t/t.h"\n')
                f.target("t", "t", sources=["t/t.cpp"], helper=True)
                f.write("a/peers.h", '#include "t/t.h"\n')
                f.write(header, text)
                f.write("a/a.cpp", f'#include "{header}"\n')
                f.target("a", "a", sources=["a/a.cpp"])
                # A test including the same header is fine.
                f.write("a/a_test.cpp", f'#include "{header}"\n')
                f.target("lum_test_main", ".", kind="STATIC_LIBRARY")
                f.target("a_test", "a", ["a", "t", "lum_test_main"], kind="EXECUTABLE", sources=["a/a_test.cpp"])
                for c in f.commands:
                    c["command"] = c["command"].replace(" -o ", f" -isystem {f.root}/ext -o ")
                got = f.run()
                self.assertEqual(summary(got), expected, [v["text"] for v in got])
                for v in got:
                    self.assertIn(f'includes "{header}", a helper of the tests', v["text"])
                    self.assertIn("but a is no test", v["text"])
                    self.assertIn("fix: drop the include", v["text"])

    def test_a_floor_on_every_floor_may_use_all_and_the_tests_helpers(self):
        f = self.f
        for folder in ("low", "high", "side"):
            f.write(f"{folder}/{folder[0]}.h")
            f.write(f"{folder}/{folder}.cpp")
            f.target(folder, folder, sources=[f"{folder}/{folder}.cpp"])
        # A helper library on a low floor that links upward, linked only by
        # a benchmark program of the top floor.
        f.write("low/testing/helper.cpp", '#include "high/h.h"\n')
        f.target("low_testing", "low/testing", ["high"], sources=["low/testing/helper.cpp"], helper=True)
        f.write("bench/b.cpp", '#include "high/h.h"\n#include "side/s.h"\n')
        f.target("bench_x", "bench", ["high", "side", "low_testing"], kind="EXECUTABLE", sources=["bench/b.cpp"])
        self.assertEqual(summary(f.run(floors=FLOORS + "top: bench | on *\n")), [])
        # Without the top floor's `on *` the same links are refused, and
        # the benchmark is production code, which may not link the helper.
        self.assertEqual(sorted((v["own"], v["lib"], v["kind"])
                                for v in f.run(floors=FLOORS + "top: bench | on low\n")),
                         [("bench_x", "high", "floor"), ("bench_x", "low_testing", "test-helper"),
                          ("bench_x", "side", "floor")])

    def test_a_program_compiling_some_sources_by_path_may_include_only_their_headers(self):
        # prog compiles u/a.cpp by path (not u/b.cpp); u also has a header
        # with no source; u links w. (case, what main.cpp includes, u/a.cpp's
        # extra include, whether prog links u, whether prog also compiles
        # u/b.cpp, expected findings[, u/a.h's text[, u/inline.h's text]])
        b_missing = [("prog/main.cpp", 1, "prog", "u", "missing")]
        cases = [
            ("the header of a source it compiles", "u/a.h", "", False, False, []),
            ("a header with no source", "u/inline.h", "", False, False, []),
            ("the header of a source it leaves out", "u/b.h", "", False, False, b_missing),
            ("... with that source compiled too", "u/b.h", "", False, True, []),
            ("... with u linked", "u/b.h", "", True, False, []),
            ("a compiled source including it", "u/a.h", '#include "u/b.h"\n', False, False,
             [("u/a.cpp", 2, "prog", "u", "missing")]),
            # The headers of the sources it compiles are followed on its
            # behalf: what they include must link too.
            ("the header of a compiled source including it", "u/a.h", "", False, False,
             [("u/a.h", 1, "prog", "u", "missing")], '#include "u/b.h"\n'),
            ("... through a header with no source", "u/a.h", "", False, False,
             [("u/inline.h", 1, "prog", "u", "missing")], '#include "u/inline.h"\n', '#include "u/b.h"\n'),
            ("... with that source compiled too", "u/a.h", "", False, True, [], '#include "u/b.h"\n'),
            ("... with u linked", "u/a.h", "", True, False, [], '#include "u/b.h"\n'),
            ("... including a header of a library it does not link", "u/a.h", "", False, False,
             [("u/a.h", 1, "prog", "w", "missing")], '#include "w/w.h"\n'),
        ]
        for name, include, a_extra, links, both, expected, *headers in cases:
            a_h, inline_h = (list(headers) + ["", ""])[:2]
            with self.subTest(name):
                self.f.close()
                self.f = Fixture()
                f = self.f
                f.write("u/a.h", a_h)
                f.write("u/b.h")
                f.write("u/inline.h", inline_h)
                f.write("u/a.cpp", '#include "u/a.h"\n' + a_extra)
                f.write("u/b.cpp", '#include "u/b.h"\n')
                f.write("w/w.h")
                f.write("w/w.cpp", '#include "w/w.h"\n')
                f.write("prog/main.cpp", f'#include "{include}"\n')
                f.target("w", "w", sources=["w/w.cpp"], kind="STATIC_LIBRARY")
                f.target("u", "u", ["w"], sources=["u/a.cpp", "u/b.cpp"], kind="STATIC_LIBRARY")
                sources = ["prog/main.cpp", "u/a.cpp"] + (["u/b.cpp"] if both else [])
                f.target("prog", "prog", ["u"] if links else [], kind="EXECUTABLE", sources=sources)
                got = f.run()
                self.assertEqual(summary(got), expected)
                for v in got:
                    first, fix = v["text"].split("\n")
                    if v["lib"] == "w":
                        self.assertIn("fix: add w to the target_link_libraries of prog", fix)
                        continue
                    self.assertIn("whose source u/b.cpp prog does not compile", first)
                    self.assertIn("fix: add u/b.cpp to the sources of prog", fix)
                    self.assertIn("or add u to", fix)

    def test_a_source_of_a_floor_not_stood_on_compiled_by_path(self):
        # `own` lists among its sources a .cpp of another folder.
        # (case, folder of own, the source, kind, test program, expected)
        cases = [
            ("a source of a floor above", "low", "high/high.cpp", "SHARED_LIBRARY", False,
             [("low/CMakeLists.txt", 0, "own", "", "floor")]),
            ("a source of a floor beside", "low", "side/side.cpp", "EXECUTABLE", False,
             [("low/CMakeLists.txt", 0, "own", "", "floor")]),
            ("a source of a floor below", "high", "base/base.cpp", "SHARED_LIBRARY", False, []),
            ("a source of its own floor", "high", "high2/high2.cpp", "SHARED_LIBRARY", False, []),
            ("a test may", "low", "high/high.cpp", "EXECUTABLE", True, []),
            # A folder with no library of its own and no floor: nothing else holds it.
            ("a source of a folder on no floor", "high", "loose/x.cpp", "EXECUTABLE", False,
             [("high/CMakeLists.txt", 0, "own", "", "floor")]),
        ]
        for name, folder, source, kind, test, expected in cases:
            with self.subTest(name):
                self.f.close()
                self.f = Fixture()
                f = self.f
                for lib in ("base", "low", "high", "high2", "side"):
                    f.write(f"{lib}/{lib}.cpp")
                    f.target(lib, lib, sources=[f"{lib}/{lib}.cpp"])
                f.write(f"{folder}/own.cpp")
                if not os.path.exists(os.path.join(f.src, source)):
                    f.write(source)
                f.write(f"{folder}/CMakeLists.txt",
                        f"lum_library(\n  SOURCES own.cpp\n    ${{PROJECT_SOURCE_DIR}}/{source})\n")
                f.target("lum_test_main", ".", kind="STATIC_LIBRARY")
                f.target("own", folder, ["lum_test_main"] if test else [], kind=kind,
                         sources=[f"{folder}/own.cpp", source])
                got = f.run(floors=FLOORS)
                self.assertEqual([(v["file"].split(":")[0], v["line"], v["own"], v["lib"], v["kind"])
                                  for v in got], expected)
                for v in got:
                    # The finding names the line listing the source.
                    self.assertTrue(v["file"].endswith("CMakeLists.txt:3"), v["file"])
                    first, fix = v["text"].split("\n")
                    if source.startswith("loose/"):
                        self.assertIn(f"own compiles {source}, a source of a folder that no floor names", first)
                        self.assertIn(f"move {source} into a library's folder on a floor high stands on", fix)
                        continue
                    self.assertIn(f"own compiles {source}, a source of the floor", first)
                    self.assertIn(f"which does not stand on {source.split('/')[0]}", first)
                    self.assertIn(f"drop {source} from the sources of own", fix)

    def test_bad_floors_files_are_input_errors(self):
        cases = [
            ("no folders", "a:\n", "expected"),
            ("stands on a floor above", "a: a | on b\nb: b\n", "not a floor below it"),
            ("named twice", "a: a\na: b\n", "named twice"),
            ("no colon", "a a\n", "expected"),
        ]
        self.f.write("a/a.cpp")
        self.f.target("a", "a", sources=["a/a.cpp"])
        for name, text, needle in cases:
            with self.subTest(name):
                with self.assertRaises(check_includes.InputError) as e:
                    self.f.run(floors=text)
                self.assertIn(needle, str(e.exception))

    def test_readme_shows_the_floors_of_the_tree(self):
        root = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
        with open(os.path.join(root, "scripts", "includecheck", "floors.txt")) as f:
            floors = [line.rstrip("\n") for line in f if line.split("#", 1)[0].strip()]
        with open(os.path.join(root, "README.md")) as f:
            readme = f.read()
        m = re.search(r"```text floors\n(.*?)```", readme, re.S)
        self.assertIsNotNone(m, "README.md holds no ```text floors block")
        self.assertEqual(m.group(1).splitlines(), floors,
                         "README.md's floors differ from scripts/includecheck/floors.txt")
        check_includes.Floors(os.path.join(root, "scripts", "includecheck", "floors.txt"))


class SpellingTest(unittest.TestCase):
    """How an include of ours is spelled: from the root, or from the
    include/ folder its header sits in (only so), or by name beside the
    file."""

    def setUp(self):
        self.f = Fixture()
        self.addCleanup(lambda: self.f.close())

    def test_spellings(self):
        # (case, header written, include as spelled in a/src/x.cpp, the spelling the fix names or None)
        cases = [
            ("from the root", "b/b.h", "b/b.h", None),
            ("from its include/ folder", "b/include/b/b.h", "b/b.h", None),
            # A published header has one name, the one its users outside the tree use.
            ("from the root, though in an include/ folder", "b/include/b/b.h", "b/include/b/b.h", "b/b.h"),
            ("by name beside the file", "a/src/helper.h", "helper.h", None),
            ("relative, up a folder", "a/testing/helper.h", "../testing/helper.h", "a/testing/helper.h"),
            ("from a folder a target adds", "b/src/testing/support.h", "testing/support.h",
             "b/src/testing/support.h"),
            ("by name from another folder", "b/include/b/sub/c.h", "c.h", "b/sub/c.h"),
        ]
        for name, header, spelled, fixed in cases:
            expected = fixed is not None
            with self.subTest(name):
                self.f.close()
                self.f = Fixture()
                f = self.f
                f.write(header)
                x = f.write("a/src/x.cpp", f'#include "{spelled}"\n')
                f.target("a", "a", sources=["a/src/x.cpp"])
                # The folders a compiler may search besides the root: the
                # header's own one and its include/ folder.
                extra = {os.path.join(f.src, os.path.dirname(header))}
                if "/include/" in header:
                    extra.add(os.path.join(f.src, header.split("/include/")[0], "include"))
                extra.add(os.path.join(f.src, "b", "src"))
                cmd = f.commands[-1]
                cmd["command"] = cmd["command"].replace(" -o ", " " + " ".join(f"-I{d}" for d in sorted(extra)) + " -o ")
                found = [v for v in f.run() if v["kind"] == "spelling"]
                self.assertEqual(bool(found), expected, [v["text"] for v in found])
                if expected:
                    self.assertEqual((found[0]["file"], found[0]["line"]), ("a/src/x.cpp", 1))
                    self.assertIn("fix: spell it ", found[0]["text"])
                    self.assertEqual(found[0]["text"].split("fix:")[1], f' spell it "{fixed}"')
                    self.assertTrue(os.path.isfile(x))

    def test_generated_headers_are_spelled_as_their_generator_lays_them_out(self):
        f = self.f
        f.write("proto/p.cpp", '#include "p/p.pb.h"\n')
        gen = f.write("proto/p/p.pb.h", base=f.bin)
        f.target("proto", "proto", sources=["proto/p.cpp"])
        cmd = f.commands[-1]
        cmd["command"] = cmd["command"].replace(" -o ", f" -I{os.path.join(f.bin, 'proto')} -o ")
        self.assertTrue(os.path.isfile(gen))
        self.assertEqual([v for v in f.run() if v["kind"] == "spelling"], [])


class TreeListTest(unittest.TestCase):
    """Top-level folders the root's list of trees leaves out."""

    def setUp(self):
        self.f = Fixture()
        self.addCleanup(lambda: self.f.close())

    def test_a_top_level_folder_the_list_leaves_out(self):
        f = self.f
        f.write("a/CMakeLists.txt", "lum_library(SOURCES a.cpp)\n")
        f.write("a/a.cpp")
        f.target("a", "a", sources=["a/a.cpp"])
        f.write("newtree/CMakeLists.txt", "lum_library(SOURCES n.cpp)\n")
        f.write("newtree/n.cpp", '#include "a/a.h"\n')
        f.write("docs/notes.md")                          # no CMakeLists.txt: not a tree
        f.write(".tools/CMakeLists.txt")                  # hidden
        f.write("node_modules/CMakeLists.txt")
        f.write("oldbuild/CMakeCache.txt")                # a build folder of its own
        f.write("oldbuild/CMakeLists.txt")
        # (trees the list names, expected folders found)
        cases = [
            (["a"], ["newtree"]),
            (["a", "newtree"], []),
            (None, []),  # a graph that does not say: nothing to compare with
        ]
        for trees, expected in cases:
            with self.subTest(trees=trees):
                got = f.run(trees=trees)
                self.assertEqual([(v["own"], v["kind"]) for v in got], [(t, "tree") for t in expected])
                for v in got:
                    self.assertEqual(v["file"], "newtree/CMakeLists.txt")
                    self.assertIn("does not name it: nothing of it is built or checked", v["text"])
                    self.assertIn("fix: add newtree to LUM_TREES", v["text"])

    def test_a_folder_no_cmakelists_adds(self):
        f = self.f
        for d in ("", "a", "a/x", "a/x/deep", "a/y", "bench", "bench/b"):
            f.write(os.path.join(d, "CMakeLists.txt"))
        f.write("a/notes/readme.md")                      # no CMakeLists.txt: not a folder of the build
        f.write("a/.hidden/CMakeLists.txt")
        f.write("a/oldbuild/CMakeCache.txt")              # a build folder of its own
        f.write("a/oldbuild/sub/CMakeLists.txt")
        everything = ["", "a", "a/x", "a/x/deep", "a/y"]
        # (folders read, expected findings: folder, the CMakeLists.txt the fix names)
        cases = [
            ("all read; the optional tree left out whole", everything, []),
            ("a parent that adds its children by hand forgot one", ["", "a", "a/x", "a/x/deep"],
             [("a/y", "a/CMakeLists.txt")]),
            # Below a folder nothing adds, the fix is the nearest folder read.
            ("a whole branch", ["", "a", "a/y"], [("a/x", "a/CMakeLists.txt"), ("a/x/deep", "a/CMakeLists.txt")]),
            ("an optional tree half read", everything + ["bench"], [("bench/b", "bench/CMakeLists.txt")]),
            ("a graph that does not say", None, []),
        ]
        for name, read, expected in cases:
            with self.subTest(name):
                got = [v for v in f.run(trees=["a", "bench"], read=read) if v["kind"] == "tree"]
                self.assertEqual([v["own"] for v in got], [d for d, _ in expected])
                for v, (d, fix) in zip(got, expected):
                    self.assertEqual(v["file"], d + "/CMakeLists.txt")
                    self.assertIn("no CMakeLists.txt of this configuration adds it", v["text"])
                    self.assertIn(f"fix: call lum_subdirectories() in {fix}", v["text"])

    def test_root_list_names_every_top_level_tree(self):
        # The tree itself: every top-level CMakeLists.txt is one the root adds.
        with open(os.path.join(TOP, "CMakeLists.txt")) as f:
            root = f.read()
        named = set()
        for var in ("LUM_TREES", "LUM_OPTIONAL_TREES"):
            m = re.search(r"set\(" + var + r"\s([^)]*)\)", root)
            self.assertIsNotNone(m, var)
            named.update(m.group(1).split())
        for entry in sorted(os.listdir(TOP)):
            if (not entry.startswith(".") and os.path.isfile(os.path.join(TOP, entry, "CMakeLists.txt"))
                    and not os.path.isfile(os.path.join(TOP, entry, "CMakeCache.txt"))):
                self.assertIn(entry, named)


class MacroIncludeTest(unittest.TestCase):
    """Includes whose header a macro names."""

    def setUp(self):
        self.f = Fixture()
        self.addCleanup(lambda: self.f.close())

    def test_macro_includes(self):
        # (case, a.cpp, -D of its compile line or None, expected)
        missing = [("a/a.cpp", 2, "a", "b", "missing")]
        unfollowed = [("a/a.cpp", 2, "a", "", "macro")]
        cases = [
            ("defined in the file", '#define HDR "b/b.h"\n#include HDR\n', None, missing),
            ("defined in the file with angles", "#define HDR <b/b.h>\n#include HDR\n", None, missing),
            ("spaced directive", '#define HDR "b/b.h"\n  #  include   HDR\n', None, missing),
            ("defined on the compile line", "\n#include HDR\n", '-DHDR=\\"b/b.h\\"', missing),
            ("a header outside the tree", "\n#include HDR\n", f'-DHDR=\\"/usr/include/stdio.h\\"', []),
            ("defined nowhere", "\n#include HDR\n", None, unfollowed),
            ("a function-like macro", "\n#include MAKE(b)\n", None, unfollowed),
            ("defined as no header", "\n#include HDR\n", "-DHDR=1", unfollowed),
            ("in a comment", "\n// #include HDR\n", None, []),
            # Each branch's header is one the file may include.
            ("defined under #if and #else", '#if X\n#define HDR "c/c.h"\n#else\n#define HDR "b/b.h"\n#endif\n'
             "#include HDR\n", None, [("a/a.cpp", 6, "a", "b", "missing"), ("a/a.cpp", 6, "a", "c", "missing")]),
            ("one branch's header linked", '#ifdef X\n#  define HDR "b/b.h"\n#else\n#  define HDR <e/e.h>\n#endif\n'
             "#include HDR\n", None, [("a/a.cpp", 6, "a", "b", "missing")]),
        ]
        for name, text, define, expected in cases:
            with self.subTest(name):
                self.f.close()
                self.f = Fixture()
                f = self.f
                f.write("a/a.cpp", text)
                f.write("b/b.h")
                f.write("b/b.cpp")
                f.write("c/c.h")
                f.write("c/c.cpp")
                f.target("a", "a", sources=["a/a.cpp"])
                f.target("b", "b", sources=["b/b.cpp"])
                f.target("c", "c", sources=["c/c.cpp"])
                if define:
                    f.commands[0]["command"] = f.commands[0]["command"].replace(" -o ", f" {define} -o ", 1)
                got = f.run()
                self.assertEqual(summary(got), expected, [v["text"] for v in got])
                for v in got:
                    if v["kind"] == "macro":
                        self.assertIn("fix: spell the header in the #include", v["text"])
        # Linking b clears the followed include.
        f = self.f
        f.close()
        self.f = Fixture()
        f = self.f
        f.write("a/a.cpp", '#define HDR "b/b.h"\n#include HDR\n')
        f.write("b/b.h")
        f.write("b/b.cpp")
        f.target("a", "a", ["b"], sources=["a/a.cpp"])
        f.target("b", "b", sources=["b/b.cpp"])
        self.assertEqual(f.run(), [])


class CycleTest(unittest.TestCase):
    def setUp(self):
        self.f = Fixture()
        self.addCleanup(lambda: self.f.close())

    def test_a_cycle_is_reported_once_with_the_new_edge_first(self):
        # a -> b -> c -> d are old links with many includes each; d is then
        # given a link to a and one include of it: one finding, the new
        # edge first.
        f = self.f
        chain = "abcd"
        for lib in chain:
            f.write(f"{lib}/{lib}.h")
        for i, lib in enumerate(chain):
            sources = []
            below = chain[i + 1] if i + 1 < len(chain) else None
            for n in range(8):
                text = f'#include "{lib}/{lib}.h"\n'
                if below:
                    text += f'#include "{below}/{below}.h"\n'
                sources.append(f.write(f"{lib}/{lib}{n}.cpp", text))
            if lib == "d":
                f.write("d/d0.cpp", '#include "d/d.h"\n#include "a/a.h"\n')
            links = [below] if below else ["a"]
            f.target(lib, lib, links, sources=[os.path.relpath(s, f.src) for s in sources])
        violations = f.run()
        self.assertEqual(len(violations), 1, [v["text"] for v in violations])
        [v] = violations
        self.assertEqual((v["file"], v["line"], v["own"], v["lib"], v["kind"]), ("d/d0.cpp", 2, "d", "a", "cycle"))
        self.assertEqual([e[:2] for e in v["edges"]][0], ("d", "a"))
        lines = v["text"].split("\n")
        self.assertTrue(lines[0].startswith("d/d0.cpp:2: includes <a/a.h> of a, which closes a cycle"), lines[0])
        for old in ("a -> b: 8 includes", "b -> c: 8 includes", "c -> d: 8 includes"):
            self.assertIn(old, v["text"])

    def test_the_edge_that_alone_breaks_every_cycle_comes_first(self):
        # x -> y and y -> x, and x -> y -> z -> x: only x -> y lies on both
        # cycles, though it has the most includes.
        f = self.f
        for lib in "xyz":
            f.write(f"{lib}/{lib}.h")
        f.write("x/x.cpp", '#include "y/y.h"\n')
        f.write("x/x1.cpp", '#include "y/y.h"\n')
        f.write("x/x2.cpp", '#include "y/y.h"\n')
        f.write("y/y.cpp", '#include "x/x.h"\n#include "z/z.h"\n')
        f.write("z/z.cpp", '#include "x/x.h"\n')
        f.target("x", "x", ["y"], sources=["x/x.cpp", "x/x1.cpp", "x/x2.cpp"])
        f.target("y", "y", ["x", "z"], sources=["y/y.cpp"])
        f.target("z", "z", ["x"], sources=["z/z.cpp"])
        [v] = f.run()
        self.assertEqual([e[:2] for e in v["edges"]][0], ("x", "y"))
        self.assertTrue(v["text"].startswith("x/x.cpp:1: includes <y/y.h> of y, which closes a cycle"), v["text"])
        self.assertIn("x -> y (3 includes, linked in x/CMakeLists.txt) is an edge whose removal alone breaks every"
                      " cycle of these libraries; the other edges:", v["text"])
        for other in ("y -> x: 1 include (y/y.cpp:1)", "y -> z: 1 include (y/y.cpp:2)", "z -> x: 1 include"):
            self.assertIn(other, v["text"])

    def test_cycles_no_one_edge_breaks_say_so(self):
        # a <-> b and b <-> c share b but no edge.
        f = self.f
        for lib in "abc":
            f.write(f"{lib}/{lib}.h")
        f.write("a/a.cpp", '#include "b/b.h"\n')
        f.write("b/b.cpp", '#include "a/a.h"\n#include "c/c.h"\n')
        f.write("c/c.cpp", '#include "b/b.h"\n')
        f.target("a", "a", ["b"], sources=["a/a.cpp"])
        f.target("b", "b", ["a", "c"], sources=["b/b.cpp"])
        f.target("c", "c", ["b"], sources=["c/c.cpp"])
        [v] = f.run()
        self.assertIn("no one edge breaks every cycle of these libraries: more than one must go", v["text"])
        self.assertEqual(len(v["edges"]), 4)

    def test_two_cycles_are_two_findings(self):
        f = self.f
        for lib in "abxy":
            f.write(f"{lib}/{lib}.h")
        f.write("a/a.cpp", '#include "b/b.h"\n')
        f.write("b/b.cpp", '#include "a/a.h"\n')
        f.write("x/x.cpp", '#include "y/y.h"\n')
        f.write("y/y.cpp", '#include "x/x.h"\n')
        for lib, other in (("a", "b"), ("b", "a"), ("x", "y"), ("y", "x")):
            f.target(lib, lib, [other], sources=[f"{lib}/{lib}.cpp"])
        self.assertEqual(sorted((v["own"], v["kind"]) for v in f.run()), [("a", "cycle"), ("x", "cycle")])


if __name__ == "__main__":
    unittest.main()

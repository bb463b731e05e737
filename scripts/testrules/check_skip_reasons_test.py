"""Tests of check_skip_reasons.py on small made-up trees."""

import contextlib
import io
import os
import shutil
import tempfile
import unittest

import check_skip_reasons


class SkipReasonTest(unittest.TestCase):
    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="skipreasons-")
        self.addCleanup(lambda: shutil.rmtree(self.root, ignore_errors=True))

    def write(self, rel, text):
        path = os.path.join(self.root, rel)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w") as f:
            f.write(text)
        return path

    def test_skips(self):
        # (case, the file's text, lines of skips without a reason)
        cases = [
            ("no reason", "void f() {\n  if (x) GTEST_SKIP();\n}\n", [2]),
            ("spaced", "  GTEST_SKIP ( ) ;\n", [1]),
            ("over two lines", "  GTEST_SKIP()\n      ;\n", [1]),
            ("an empty reason", '  GTEST_SKIP() << "";\n', [1]),
            ("two in a file", "GTEST_SKIP();\nok();\nGTEST_SKIP();\n", [1, 3]),
            ("a reason", '  if (!root) GTEST_SKIP() << "sshd needs root";\n', []),
            ("a reason on the next line", '  GTEST_SKIP()\n      << "no perf";\n', []),
            ("a computed reason", "  GTEST_SKIP() << why;\n", []),
            ("an empty literal then a reason", '  GTEST_SKIP() << "" << why;\n', []),
            ("in a comment", "  // GTEST_SKIP();\n  /* GTEST_SKIP(); */\n", []),
        ]
        for name, text, lines in cases:
            with self.subTest(name):
                path = self.write("a/a_test.cpp", text)
                self.assertEqual(check_skip_reasons.bare_skips(path), lines)

    def test_tree_run_names_each_file_and_skips_build_folders(self):
        self.write("a/a_test.cpp", "GTEST_SKIP();\n")
        self.write("b/helper.h", 'GTEST_SKIP() << "why";\n')
        self.write("build/t/CMakeCache.txt", "")
        self.write("build/t/gen_test.cpp", "GTEST_SKIP();\n")
        self.write(".deps/x/x_test.cpp", "GTEST_SKIP();\n")
        out = io.StringIO()
        with contextlib.redirect_stdout(out):
            rc = check_skip_reasons.main(["--source-dir", self.root])
        self.assertEqual(rc, 1, out.getvalue())
        self.assertIn("a/a_test.cpp:1: GTEST_SKIP() without a reason", out.getvalue())
        self.assertIn("skip reasons: 1 GTEST_SKIP() without a reason", out.getvalue())
        self.write("a/a_test.cpp", 'GTEST_SKIP() << "no JVM";\n')
        with contextlib.redirect_stdout(io.StringIO()):
            self.assertEqual(check_skip_reasons.main(["--source-dir", self.root]), 0)


if __name__ == "__main__":
    unittest.main()

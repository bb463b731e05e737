"""Tests of check_timing_bounds.py on small made-up trees."""

import contextlib
import io
import os
import shutil
import tempfile
import unittest

import check_timing_bounds


class TimingBoundTest(unittest.TestCase):
    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="timingbounds-")
        self.addCleanup(lambda: shutil.rmtree(self.root, ignore_errors=True))

    def write(self, rel, text):
        path = os.path.join(self.root, rel)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w") as f:
            f.write(text)
        return path

    def test_bounds(self):
        # (case, the file's text, lines reported)
        cases = [
            ("a chrono literal", "  EXPECT_LT(took, 2000ms);\n", [1]),
            ("seconds literal, ASSERT_LE", "  ASSERT_LE(waited, 1s);\n", [1]),
            ("a clock's now", "  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));\n",
             [1]),
            ("a duration made with braces", "  EXPECT_LT(d, milliseconds{300});\n", [1]),
            ("a fractional literal", "  EXPECT_LE(gap, 1.5s);\n", [1]),
            ("a sum with a literal", "  EXPECT_LT(took, kWait + std::chrono::seconds(120));\n", [1]),
            ("a double duration", "  EXPECT_LT(t, std::chrono::duration<double>(0.5));\n", [1]),
            ("seconds as a number", "  EXPECT_LT(seconds, 20.0);\n", [1]),
            ("milliseconds counted", "  EXPECT_LT(ended->count(), 2500) << c.name;\n", [1]),
            ("reversed GT", "  EXPECT_GT(3s, took);\n", [1]),
            ("reversed GE", "  ASSERT_GE(std::chrono::seconds(2), waited);\n", [1]),
            ("over lines", "  EXPECT_LT(\n      took,\n      30s)\n      << \"why\";\n", [1]),
            ("two in a file", "EXPECT_LT(a, 1s);\nok();\nEXPECT_LE(b, 2ms);\n", [1, 3]),
            ("a lower bound", "  EXPECT_GE(took, 900ms);\n  EXPECT_GT(waited, std::chrono::seconds(3));\n", []),
            ("a lower bound, reversed", "  EXPECT_LT(900ms, took);\n", []),
            ("a ratio to a measured time", "  EXPECT_LT(took * 2, whole_read);\n", []),
            ("a multiple of a measured time", "  EXPECT_LT(seconds, 200 * whole_seconds);\n", []),
            ("a fraction of a constant", "  EXPECT_LT(waited, kRunLockTimeout / 2);\n", [1]),
            ("a named constant", "  EXPECT_LT(took, kLimit);\n", [1]),
            ("a duration of a named constant", "  EXPECT_LT(took, std::chrono::seconds(kWait));\n", [1]),
            ("microseconds by name", "  EXPECT_LT(latency_us, 5000);\n", [1]),
            ("inside a truth", "  ASSERT_TRUE(took < 2s);\n", [1]),
            ("a method's milliseconds in a truth", "  EXPECT_TRUE(sw.ElapsedMs() < 300);\n", [1]),
            ("turned round in a truth", "  EXPECT_TRUE(2s >= took) << why;\n", [1]),
            ("a negated lower bound", "  EXPECT_FALSE(took > 1s);\n", [1]),
            ("a matcher", "  EXPECT_THAT(took, Lt(1s));\n", [1]),
            ("a qualified matcher", "  ASSERT_THAT(took, ::testing::Le(std::chrono::seconds(2)));\n", [1]),
            ("a failure under a condition", '  if (took > 1s) FAIL() << "slow";\n', [1]),
            ("a failure in braces", "  if (elapsed >= kLimit) {\n    ADD_FAILURE();\n  }\n", [1]),
            ("a lower bound in a truth", "  EXPECT_TRUE(took >= 900ms);\n  EXPECT_FALSE(took < 1s);\n", []),
            ("a lower-bound matcher", "  EXPECT_THAT(took, Ge(1s));\n", []),
            ("a condition that does not fail", "  if (took > 1s) break;\n  if (took < 1s) FAIL();\n", []),
            ("a truth of no time", "  EXPECT_TRUE(count < 300);\n  EXPECT_TRUE(a < b);\n", []),
            ("a template in a truth", "  EXPECT_TRUE(std::is_same_v<A, B>);\n", []),
            ("a constant bound of no time", "  EXPECT_LT(n, kMax);\n  EXPECT_LE(items, 3);\n", []),
            ("measured against a time of the same run", "  EXPECT_TRUE(took * 2 < whole_read);\n", []),
            ("a ratio against a number", "  EXPECT_LT((cpu() - before) / waited.count(), 0.25);\n", []),
            ("a count that is no time", "  EXPECT_LE(pool.worker_count(), 16U);\n  EXPECT_LT(msgs, 2000);\n", []),
            ("a size", "  EXPECT_LT(out.size(), 10u);\n", []),
            ("a literal in a string", '  EXPECT_LT(n, Parse("5s"));\n', []),
            ("a literal in a raw string", '  EXPECT_LT(n, Parse(R"(1s)"));\n', []),
            ("in a comment", "  // EXPECT_LT(took, 1s);\n  /* EXPECT_LT(took, 2s); */\n", []),
            ("a marked stamp comparison",
             "  // not a timing bound: both stamps are the certificate's\n  EXPECT_LE(abs(skew), 1s);\n", []),
            ("a marker on the line", "  EXPECT_LE(abs(skew), 1s);  // not a timing bound: injected clock\n", []),
            ("a marker without a reason", "  // not a timing bound:\n  EXPECT_LE(abs(skew), 1s);\n", [2]),
            ("a marker too far above", "  // not a timing bound: x\n\n  EXPECT_LE(took, 1s);\n", [3]),
            ("a comma inside the bound", "  EXPECT_LT(took, std::max(a, 1s));\n", [1]),
            ("unrelated macro", "  EXPECT_EQ(took, 1s);\n  MY_EXPECT_LT(took, 1s);\n", []),
        ]
        for name, text, lines in cases:
            with self.subTest(name):
                path = self.write("a/a_test.cpp", text)
                self.assertEqual(check_timing_bounds.timing_bounds(path), lines)

    def test_tree_run_names_each_file_and_skips_build_folders(self):
        self.write("a/a_test.cpp", "EXPECT_LT(took, 1s);\n")
        self.write("b/b_test.cpp", "EXPECT_LT(took * 2, baseline);\n")
        self.write("build/t/CMakeCache.txt", "")
        self.write("build/t/gen_test.cpp", "EXPECT_LT(took, 1s);\n")
        self.write(".deps/x/x_test.cpp", "EXPECT_LT(took, 1s);\n")
        out = io.StringIO()
        with contextlib.redirect_stdout(out):
            rc = check_timing_bounds.main(["--source-dir", self.root])
        self.assertEqual(rc, 1, out.getvalue())
        self.assertIn("a/a_test.cpp:1: an upper bound on a measured time", out.getvalue())
        self.assertIn("timing bounds: 1 upper bound(s) on a measured time", out.getvalue())
        self.write("a/a_test.cpp", "EXPECT_GE(took, 1s);\n")
        with contextlib.redirect_stdout(io.StringIO()):
            self.assertEqual(check_timing_bounds.main(["--source-dir", self.root]), 0)


if __name__ == "__main__":
    unittest.main()

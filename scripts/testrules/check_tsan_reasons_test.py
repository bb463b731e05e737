"""Tests of check_tsan_reasons.py on small made-up files."""

import os
import shutil
import tempfile
import unittest

import check_tsan_reasons


class TsanReasonTest(unittest.TestCase):
    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="tsanreasons-")
        self.addCleanup(lambda: shutil.rmtree(self.root, ignore_errors=True))

    def test_reasons(self):
        # (case, the CMakeLists.txt, lines reported)
        cases = [
            ("a reason above", "# It reads DuckDB's files.\nlum_tsan_blind_test(a_test)\n", []),
            ("none", "lum_test(NAME a_test SOURCES a.cpp)\nlum_tsan_blind_test(a_test)\n", [2]),
            ("an empty comment", "#\nlum_tsan_blind_test(a_test)\n", [2]),
            ("a blank line between", "# It reads DuckDB's files.\n\nlum_tsan_blind_test(a_test)\n", [3]),
            ("indented in an if", "if(TARGET a_test)\n  lum_tsan_blind_test(a_test)\nendif()\n", [2]),
            ("indented with a reason", "if(TARGET a_test)\n  # Protobuf.\n  lum_tsan_blind_test(a_test)\nendif()\n",
             []),
            ("calls that share one", "# Protobuf.\nlum_tsan_blind_test(a)\nlum_tsan_blind_test(b)\n", []),
            ("a foreach", "# DuckDB.\nforeach(p a b)\n  lum_tsan_blind_test(${p})\nendforeach()\n", []),
            ("the other labels", "lum_tsan_seen_test(a)\n# Why.\nlum_tsan_unseen_links(b)\n", [1]),
            ("a commented-out call", "# lum_tsan_blind_test(a)\n", []),
        ]
        for name, text, lines in cases:
            with self.subTest(name):
                path = os.path.join(self.root, "CMakeLists.txt")
                with open(path, "w") as f:
                    f.write(text)
                self.assertEqual(check_tsan_reasons.unexplained_labels(path), lines)


if __name__ == "__main__":
    unittest.main()

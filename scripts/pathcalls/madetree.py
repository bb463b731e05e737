"""A small made-up source tree for the checkers' tests."""

import contextlib
import io
import os
import shutil
import tempfile
import unittest


class MadeTreeTest(unittest.TestCase):
    """Writes files into a fresh tree with an empty allow-list; `checker` is
    the module whose `main` a test runs over the tree."""

    checker = None
    prefix = "madetree-"

    def setUp(self):
        self.root = tempfile.mkdtemp(prefix=self.prefix)
        self.allow = os.path.join(self.root, "allowed.txt")
        self.write("allowed.txt", "")

    def tearDown(self):
        shutil.rmtree(self.root)

    def write(self, rel, text):
        path = os.path.join(self.root, rel)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w", encoding="utf-8") as f:
            f.write(text)

    def run_check(self):
        out = io.StringIO()
        with contextlib.redirect_stdout(out):
            rc = self.checker.main(["--source-dir", self.root, "--allow", self.allow])
        return rc, out.getvalue()

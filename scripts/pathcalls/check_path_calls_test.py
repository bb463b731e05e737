"""Tests of check_path_calls.py on small made-up trees."""

import unittest

import check_path_calls
import madetree


class PathCallsTest(madetree.MadeTreeTest):
    checker = check_path_calls
    prefix = "pathcalls-"

    def test_each_primitive_added_to_a_production_file_is_found(self):
        cases = [
            ("std::filesystem::create_directories(dir, ec);", "std::filesystem::create_directories"),
            ("fs::remove_all(dir, ec);", "std::filesystem::remove_all"),
            ("fs::permissions(dir, fs::perms(0755), ec);", "std::filesystem::permissions"),
            ("std::filesystem::rename(a, b);", "std::filesystem::rename"),
            ("int fd = ::open(path.c_str(), O_RDONLY);", "::open"),
            ("::chmod(path.c_str(), 0700);", "::chmod"),
            ("(void)::chown(p, 1, 1);", "::chown"),
            ("::mkdir(p, 0700);", "::mkdir"),
            ("if (::unlink(p) != 0) {}", "::unlink"),
            ("::rename(a, b);", "::rename"),
            ("std::ofstream out(path);", "std::ofstream"),
            ("std::ifstream in(path, std::ios::binary);", "std::ifstream"),
        ]
        for code, name in cases:
            with self.subTest(name):
                self.write("quarv-engine/x/x.cpp", "void f() {\n  " + code + "\n}\n")
                rc, out = self.run_check()
                self.assertEqual(rc, 1, out)
                self.assertIn("quarv-engine/x/x.cpp:2: " + name + " acts on a path", out)

    def test_descriptor_calls_comments_tests_and_the_primitives_own_folders_pass(self):
        self.write("quarv-engine/x/x.cpp",
                   "// ::open(path) in a comment\n/* fs::remove_all(x) */\n"
                   "int f(int d) { return ::openat(d, \"n\", O_RDONLY) + ::unlinkat(d, \"n\", 0) + ::fchmod(d, 0); }\n"
                   "void g() { x::open(y); }\n")
        self.write("quarv-engine/x/x_test.cpp", "void t() { ::open(\"p\", 0); std::ofstream o(\"p\"); }\n")
        self.write("quarv-engine/x/x_testsupport.h", "inline void h() { fs::remove_all(\"p\"); }\n")
        self.write("quarv-engine/testsupport/files.h", "inline void h() { ::unlink(\"p\"); }\n")
        self.write("quarv-engine/util/fd/fd.h", "inline int h() { return ::open(\"/\", 0); }\n")
        self.write("quarv-engine/util/atomicfile.cpp", "int h() { return ::open(\"/\", 0); }\n")
        self.write("modules/other/y.cpp", "void h() { ::unlink(\"p\"); }\n")
        rc, out = self.run_check()
        self.assertEqual(rc, 0, out)

    def test_a_listed_call_passes_at_its_count_only(self):
        self.write("quarv-cli/a/a.cpp", "void f() { ::unlink(a); }\n")
        self.write("allowed.txt", "# reasons\nquarv-cli/a/a.cpp ::unlink 1 a file this process made in its private folder\n")
        rc, out = self.run_check()
        self.assertEqual(rc, 0, out)
        # A second call of the same primitive in the same file is new.
        self.write("quarv-cli/a/a.cpp", "void f() { ::unlink(a); }\nvoid g() { ::unlink(b); }\n")
        rc, out = self.run_check()
        self.assertEqual(rc, 1, out)
        self.assertIn("is called 2 times, the allow-list (line 2) says 1", out)

    def test_todo_entries_are_allowed_and_counted(self):
        self.write("quarv-cli/a/a.cpp", "void f() { ::open(a, 0); ::open(b, 0); }\n")
        self.write("allowed.txt", "quarv-cli/a/a.cpp ::open 2 todo: moves to util::UserFile\n")
        rc, out = self.run_check()
        self.assertEqual(rc, 0, out)
        self.assertIn("2 listed call(s) still to move (todo)", out)

    def test_stale_and_malformed_entries_fail(self):
        cases = [
            ("quarv-cli/a/a.cpp ::open 1 gone since\n", "matches no call any more"),
            ("quarv-cli/a/a.cpp ::open 1\n", "an entry is <file> <primitive> <count> <why>"),
            ("quarv-cli/a/a.cpp ::open one because\n", "an entry is <file> <primitive> <count> <why>"),
        ]
        self.write("quarv-cli/a/a.cpp", "void f() {}\n")
        for entry, said in cases:
            with self.subTest(entry):
                self.write("allowed.txt", entry)
                rc, out = self.run_check()
                self.assertEqual(rc, 1, out)
                self.assertIn(said, out)


if __name__ == "__main__":
    unittest.main()

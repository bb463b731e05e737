"""Tests of check_json_parses.py on small made-up trees."""

import os
import unittest

import check_json_parses
import madetree


class JSONParsesTest(madetree.MadeTreeTest):
    checker = check_json_parses
    prefix = "jsonparses-"

    def test_each_spelling_of_a_direct_parse_is_found(self):
        cases = [
            ("auto j = nlohmann::json::parse(text);", "json::parse"),
            ("auto j = nlohmann::json::parse(text, nullptr, false);", "json::parse"),
            ("auto j = nlohmann::ordered_json::parse (text);", "json::parse"),
            ("auto j = util::OrderedJSON::parse(text);", "json::parse"),
            ("JSON doc = JSON::parse(document, nullptr, false);", "json::parse"),
            ("Json j = Json::parse(line);", "json::parse"),
            ("j = json::parse(text.begin(), text.end());", "json::parse"),
            ("bool ok = nlohmann::json::accept(text);", "json::accept"),
            ("nlohmann::json::sax_parse(text, &reader);", "json::sax_parse"),
            ("nlohmann::ordered_json::sax_parse(text, &reader);", "json::sax_parse"),
        ]
        for code, name in cases:
            with self.subTest(code):
                self.write("quarv-cli/x/x.cpp", "void f() {\n  " + code + "\n}\n")
                rc, out = self.run_check()
                self.assertEqual(rc, 1, out)
                self.assertIn("quarv-cli/x/x.cpp:2: " + name + " parses JSON text directly", out)

    def test_the_reader_comments_tests_and_other_calls_pass(self):
        self.write("quarv-engine/x/x.cpp",
                   "// nlohmann::json::parse(text) in a comment\n"
                   "auto a = util::ParseJSON(text);\nauto e = util::CheckJSON(text);\n"
                   "auto t = toml::parse(text);\nauto y = myjson::parse(text);\n")
        self.write("quarv-engine/x/x_test.cpp", "auto j = nlohmann::json::parse(text);\n")
        self.write("quarv-engine/util/jsonfile.cpp", "bool b = OrderedJSON::sax_parse(text, &builder);\n")
        self.write("bench/y/y.cpp", "auto j = nlohmann::json::parse(text);\n")
        self.write("tessan-agent/y/y_test.cpp", "auto j = nlohmann::json::parse(text);\n")
        rc, out = self.run_check()
        self.assertEqual(rc, 0, out)

    def test_the_agent_the_version_checks_the_modules_and_the_helper_are_checked(self):
        for rel in ("tessan-agent/rpcclient/r.cpp", "tessan-compatibility/c/c.cpp", "modules/core/src/k.cpp",
                    "zindle-helper/platform/p.h"):
            with self.subTest(rel):
                self.write(rel, "void f() {\n  auto j = nlohmann::json::parse(text, nullptr, false);\n}\n")
                rc, out = self.run_check()
                self.assertEqual(rc, 1, out)
                self.assertIn(rel + ":2: json::parse parses JSON text directly", out)
                os.remove(os.path.join(self.root, rel))

    def test_a_listed_parse_passes_at_its_count_only(self):
        self.write("quarv-engine/a/a.cpp", "auto j = nlohmann::json::parse(kEmbedded);\n")
        self.write("allowed.txt", "quarv-engine/a/a.cpp json::parse 1 a document compiled into the program\n")
        rc, out = self.run_check()
        self.assertEqual(rc, 0, out)
        self.write("quarv-engine/a/a.cpp", "auto j = nlohmann::json::parse(kEmbedded);\nauto k = Json::parse(line);\n")
        rc, out = self.run_check()
        self.assertEqual(rc, 1, out)
        self.assertIn("is called 2 times, the allow-list (line 1) says 1", out)
        self.write("quarv-engine/a/a.cpp", "auto j = util::ParseJSON(kEmbedded);\n")
        rc, out = self.run_check()
        self.assertEqual(rc, 1, out)
        self.assertIn("allowed.txt:1: quarv-engine/a/a.cpp json::parse matches no call any more", out)


if __name__ == "__main__":
    unittest.main()

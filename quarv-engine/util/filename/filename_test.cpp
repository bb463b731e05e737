/*
 * Checks the file-name rules through two tables: one pairs texts with their sanitised form, the
 * other gives the answers expected from IsPlainName and from HasParentSegment in both separator
 * modes. A failing row prints its input and the loop goes on.
 */
#include "quarv-engine/util/filename/filename.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace lumetra::util {
namespace {

TEST(SanitisedFileName, Table) {
  struct Case {
    std::string in;
    std::string out;
  };
  // The explicit length 5 keeps the NUL inside its string, which would otherwise end at "nul".
  // Replacement goes byte by byte, so C3 A9 gives two underscores, while 0x7f lies between the
  // replaced ranges and stays.
  const Case cases[] = {
      {"libc.so.6", "libc.so.6"},
      {"/usr/lib/x86_64-linux-gnu/libm.so.6", "_usr_lib_x86_64-linux-gnu_libm.so.6"},
      {"C:\\Windows\\app.exe", "C__Windows_app.exe"},
      {"a\"b*c:d<e>f?g|h", "a_b_c_d_e_f_g_h"},
      {std::string("tab\there\nnl\x7f", 12), "tab_here_nl\x7f"},
      {"caf\xc3\xa9", "caf__"},
      {std::string("nul\0x", 5), "nul_x"},
      {".", "(no-name)"},
      {"..", "(no-name)"},
      {"...", "..."},
      {"", ""},
      {"[kernel.kallsyms]", "[kernel.kallsyms]"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SanitisedFileName(c.in), c.out) << c.in;
  }
}

TEST(NameRules, PlainNamesAndParentSegments) {
  struct Case {
    std::string name;
    bool plain;
    bool parent;            // a ".." segment between slashes
    bool parent_backslash;  // with backslashes separating too
  };
  // A row such as "a\\..\\b" is never plain, yet has a parent segment only once backslashes
  // separate.
  const std::vector<Case> cases = {
      {"a.so", true, false, false},
      {"...", true, false, false},
      {"..a", true, false, false},
      {"", false, false, false},
      {".", false, false, false},
      {"..", false, true, true},
      {"a/b", false, false, false},
      {"../x", false, true, true},
      {"a/../b", false, true, true},
      {"a/..", false, true, true},
      {"a/b/../../..", false, true, true},
      {"a\\b", false, false, false},
      {"a\\..\\b", false, false, true},
      {"..\\x", false, false, true},
      {std::string("a\0b", 3), false, false, false},
      {"a/.../b", false, false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsPlainName(c.name), c.plain) << c.name;
    EXPECT_EQ(HasParentSegment(c.name), c.parent) << c.name;
    EXPECT_EQ(HasParentSegment(c.name, true), c.parent_backslash) << c.name;
  }
}

}  // namespace
}  // namespace lumetra::util

#include "quarv-engine/util/filepath.h"

#include <gtest/gtest.h>

namespace lumetra::util {
namespace {

TEST(CleanPathTest, Table) {
  struct Case {
    const char* in;
    const char* want;
  };
  const Case cases[] = {
      {"", "."},
      {".", "."},
      {"/", "/"},
      {"//a//b/", "/a/b"},
      {"a/./b/.", "a/b"},
      {"a/b/../c", "a/c"},
      {"../a", "../a"},
      {"a/../..", ".."},
      {"/../a", "/a"},
      {"a/..", "."},
      {"../../x/../y", "../../y"},
      {"/a/b/../../..", "/"},
  };
  for (const auto& c : cases) EXPECT_EQ(CleanPath(c.in), c.want) << c.in;
}

TEST(PathPartsTest, JoinDirBase) {
  EXPECT_EQ(JoinPath({"/home/u", ".config", "quvexd"}), "/home/u/.config/quvexd");
  EXPECT_EQ(JoinPath({"rel", "", "x/"}), "rel/x");
  EXPECT_EQ(JoinPath({"", ""}), "");
  EXPECT_EQ(DirPath("/a/b/c.json"), "/a/b");
  EXPECT_EQ(DirPath("c.json"), ".");
  EXPECT_EQ(DirPath("/c.json"), "/");
  EXPECT_EQ(BasePath("/a/b/c.json"), "c.json");
  EXPECT_EQ(BasePath("/a/b/"), "b");
  EXPECT_EQ(BasePath("/"), "/");
}

TEST(RelPathTest, Table) {
  struct Case {
    const char* base;
    const char* target;
    bool ok;
    const char* want;
  };
  const Case cases[] = {
      {"/a", "/a/b", true, "b"}, {"/a", "/a", true, "."}, {"/a/b", "/a", true, ".."}, {"/a", "/ab", true, "../ab"},
      {"a", "/a", false, ""},    {"/a", "b", false, ""},  {"..", "a", false, ""},     {"a/b", "a/c/d", true, "../c/d"},
  };
  for (const auto& c : cases) {
    std::string rel;
    EXPECT_EQ(RelPath(c.base, c.target, &rel), c.ok) << c.base << " " << c.target;
    if (c.ok) {
      EXPECT_EQ(rel, c.want) << c.base << " " << c.target;
    }
  }
}

}  // namespace
}  // namespace lumetra::util

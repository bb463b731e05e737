#include "quarv-engine/util/glob.h"

#include <gtest/gtest.h>

namespace lumetra::util {
namespace {

TEST(GlobMatchTest, Table) {
  struct Case {
    const char* pattern;
    const char* name;
    bool want;
  };
  const Case cases[] = {
      {"*.txt", "a.txt", true},
      {"*.txt", "a/b.txt", false},
      {"*", "..", true},
      {"*/y.bin", "../y.bin", true},
      {"**", "a/b/c", true},
      {"**/*.txt", "c.txt", true},
      {"**/*.txt", "a/b/c.txt", true},
      {"a/**/z", "a/z", true},
      {"a/**/z", "a/b/c/z", true},
      {"a/**/z", "a/b/c/y", false},
      {"a/**", "a", true},
      {"/data/**/x.bin", "/data/a/b/x.bin", true},
      {"/*.log", "/a.log", true},
      {"/*.log", "a.log", false},
      {"a**b", "axxb", true},
      {"a**b", "ax/xb", false},
      {"?.c", "x.c", true},
      {"?.c", "\xC3\xA9.c", true},
      {"?.c", "xy.c", false},
      {"[abc].go", "b.go", true},
      {"[^abc].go", "b.go", false},
      {"[!abc].go", "d.go", true},
      {"[a-c][0-9]", "b7", true},
      {"[a-c][0-9]", "d7", false},
      {"\\*x", "*x", true},
      {"\\*x", "ax", false},
      {"{foo,bar}.txt", "bar.txt", true},
      {"{foo,bar}.txt", "baz.txt", false},
      {"src/{a,b/{c,d}}/*.h", "src/b/d/x.h", true},
      {"src/{a,b/{c,d}}/*.h", "src/b/x.h", false},
      {"{a,[,]}", ",", true},
      {"*a*b*c", "xaybzc", true},
      {"*a*b*c", "xaybz", false},
      {"", "", true},
      {"", "a", false},
  };
  for (const auto& c : cases) {
    auto r = GlobMatch(c.pattern, c.name);
    ASSERT_TRUE(r.ok()) << c.pattern;
    EXPECT_EQ(*r, c.want) << c.pattern << " vs " << c.name;
  }
}

TEST(GlobMatchTest, MalformedPatterns) {
  for (const char* pattern : {"[", "a[", "[]", "[a-]", "[^]", "x\\", "{a,b", "a/{b/[c}", "[z-"}) {
    auto r = GlobMatch(pattern, "anything");
    ASSERT_FALSE(r.ok()) << pattern;
    EXPECT_EQ(r.error(), ErrBadPattern()) << pattern;
    EXPECT_EQ(ValidateGlob(pattern), ErrBadPattern()) << pattern;
  }
  EXPECT_EQ(ValidateGlob("a/{b,c}/[x-z]*"), nullptr);
}

TEST(GlobMatchTest, ManyDoubleStarsStayFast) {
  auto r = GlobMatch("**/**/**/**/**/**/**/**/x", "a/b/c/d/e/f/g/h/i/j/k/l/m/n/o/p/q/r/s/t/y");
  ASSERT_TRUE(r.ok());
  EXPECT_FALSE(*r);
  auto star = GlobMatch("*a*a*a*a*a*a*a*a*b", std::string(200, 'a'));
  ASSERT_TRUE(star.ok());
  EXPECT_FALSE(*star);
}

}  // namespace
}  // namespace lumetra::util

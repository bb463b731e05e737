#include "quarv-engine/util/ascii/ascii.h"

#include <cctype>
#include <string>

#include <gtest/gtest.h>

namespace lumetra::util {
namespace {

using namespace std::string_literals;

TEST(ASCIITest, CaseChangesOnlyASCIILetters) {
  struct Case {
    std::string in, lower, upper;
  };
  const Case cases[] = {
      {"", "", ""},
      {"MiXeD 123_-.", "mixed 123_-.", "MIXED 123_-."},
      {"@[`{", "@[`{", "@[`{"},  // the neighbours of A-Z and a-z
      {"AZaz", "azaz", "AZAZ"},
      {"\xc3\x84pfel \xc3\xa4", "\xc3\x84pfel \xc3\xa4", "\xc3\x84PFEL \xc3\xa4"},  // UTF-8 bytes stay
      {"\xc0\xe0\xff", "\xc0\xe0\xff", "\xc0\xe0\xff"},                           // Latin-1 letters stay
      {"a\0B"s, "a\0b"s, "A\0B"s},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.in));
    EXPECT_EQ(LowerASCII(c.in), c.lower);
    EXPECT_EQ(UpperASCII(c.in), c.upper);
  }
  static_assert(LowerASCII('Q') == 'q' && UpperASCII('q') == 'Q' && LowerASCII('1') == '1');
}

TEST(ASCIITest, TrimTakesTheSetAtTheEnds) {
  struct Case {
    std::string in;
    std::string_view set;
    std::string both, left, right;
  };
  const Case cases[] = {
      {"", kASCIISpace, "", "", ""},
      {" \t\n\v\f\r", kASCIISpace, "", "", ""},
      {" \t a b \r\n", kASCIISpace, "a b", "a b \r\n", " \t a b"},
      {"\va\f", kASCIISpace, "a", "a\f", "\va"},
      {"x", kASCIISpace, "x", "x", "x"},
      {"a\0 "s, kASCIISpace, "a\0"s, "a\0 "s, "a\0"s},  // NUL is no space
      // Non-breaking and other Unicode spaces are not ASCII spaces.
      {"\xc2\xa0x\xc2\xa0", kASCIISpace, "\xc2\xa0x\xc2\xa0", "\xc2\xa0x\xc2\xa0", "\xc2\xa0x\xc2\xa0"},
      // A set of the caller's own.
      {"\v\t x \f\n", " \t\n\r", "\v\t x \f", "\v\t x \f\n", "\v\t x \f"},
      {"--a-b--", "-", "a-b", "a-b--", "--a-b"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.in));
    EXPECT_EQ(TrimASCII(c.in, c.set), c.both);
    EXPECT_EQ(TrimLeftASCII(c.in, c.set), c.left);
    EXPECT_EQ(TrimRightASCII(c.in, c.set), c.right);
  }
  // The default set is what std::isspace takes in the C locale.
  for (int c = 0; c < 256; ++c) {
    const std::string one(1, static_cast<char>(c));
    EXPECT_EQ(TrimASCII(one).empty(), std::isspace(c) != 0) << c;
  }
  static_assert(TrimASCII("  ab ") == "ab");
}

}  // namespace
}  // namespace lumetra::util

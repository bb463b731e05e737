#include "quarv-engine/util/utf8/utf8.h"

#include <gtest/gtest.h>

namespace lumetra::util {
namespace {

TEST(UTF8Test, SequenceLengthAndValidity) {
  struct Case {
    std::string in;
    bool valid;
    size_t first;  // UTF8SequenceLength at 0
  };
  const Case cases[] = {
      {"a", true, 1},
      {"\xc2\x80", true, 2},                 // U+0080, the first two-byte one
      {"\xdf\xbf", true, 2},
      {"\xe0\xa0\x80", true, 3},             // U+0800
      {"\xed\x9f\xbf", true, 3},             // U+D7FF, just below the surrogates
      {"\xee\x80\x80", true, 3},             // U+E000, just above them
      {"\xef\xbf\xbf", true, 3},             // U+FFFF
      {"\xf0\x90\x80\x80", true, 4},         // U+10000
      {"\xf4\x8f\xbf\xbf", true, 4},         // U+10FFFF
      {"\xc0\x80", false, 0},                // overlong NUL
      {"\xc1\xbf", false, 0},                // overlong U+007F
      {"\xe0\x9f\xbf", false, 0},            // overlong U+07FF
      {"\xf0\x8f\xbf\xbf", false, 0},        // overlong U+FFFF
      {"\xed\xa0\x80", false, 0},            // U+D800
      {"\xed\xbf\xbf", false, 0},            // U+DFFF
      {"\xf4\x90\x80\x80", false, 0},        // U+110000
      {"\xf5\x80\x80\x80", false, 0},        // no sequence starts with F5
      {"\xff", false, 0},
      {"\x80", false, 0},                    // stray continuation byte
      {"\xc3", false, 0},                    // cut short
      {"\xe2\x82", false, 0},
      {"\xf0\x9f\x98", false, 0},
      {"\xc3" "a", false, 0},                // continuation expected
      {"\xe2\x28\xa1", false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.in));
    EXPECT_EQ(UTF8SequenceLength(c.in, 0), c.first);
    EXPECT_EQ(IsValidUTF8(c.in), c.valid);
    // The same bytes after a run of ASCII long enough for the word-wide scan,
    // and before more ASCII.
    const std::string padded = "0123456789abcdef" + c.in + "xyz";
    EXPECT_EQ(IsValidUTF8(padded), c.valid);
    EXPECT_EQ(UTF8SequenceLength(padded, 16), c.first);
  }
  EXPECT_TRUE(IsValidUTF8(""));
  // A valid sequence cut by the end of the text is found at any offset.
  EXPECT_FALSE(IsValidUTF8(std::string(15, 'a') + "\xe2\x82\xac" + std::string(7, 'b') + "\xe2\x82"));
}

TEST(UTF8Test, RepairReplacesEachBadByte) {
  struct Case {
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"plain", "plain"},
      {"caf\xc3\xa9", "caf\xc3\xa9"},
      {"a\xff" "b", "a\xef\xbf\xbd" "b"},
      {"\xc0\xaf", "\xef\xbf\xbd\xef\xbf\xbd"},
      {"\xed\xa0\x80", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},
      {"end \xf0\x9f\x98", "end \xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},
      {"\xe2\x82\xac\x80", "\xe2\x82\xac\xef\xbf\xbd"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.in));
    EXPECT_EQ(ToValidUTF8(c.in), c.want);
    EXPECT_TRUE(IsValidUTF8(ToValidUTF8(c.in)));
  }
}

TEST(UTF8Test, AppendUTF8) {
  struct Case {
    char32_t c;
    std::string want;
  };
  const Case cases[] = {
      {0x00, std::string(1, '\0')},
      {0x41, "A"},
      {0x7F, "\x7F"},
      {0x80, "\xC2\x80"},
      {0xE9, "\xC3\xA9"},  // a Latin-1 byte read as its character
      {0x7FF, "\xDF\xBF"},
      {0x800, "\xE0\xA0\x80"},
      {0xD7FF, "\xED\x9F\xBF"},
      {0xE000, "\xEE\x80\x80"},
      {0xFFFF, "\xEF\xBF\xBF"},
      {0x10000, "\xF0\x90\x80\x80"},
      {0x1F600, "\xF0\x9F\x98\x80"},  // joined from a surrogate pair
      {0x10FFFF, "\xF4\x8F\xBF\xBF"},
      // No scalar values: U+FFFD, never ill-formed bytes.
      {0xD800, "\xEF\xBF\xBD"},
      {0xDFFF, "\xEF\xBF\xBD"},
      {0x110000, "\xEF\xBF\xBD"},
      {0xFFFFFFFF, "\xEF\xBF\xBD"},
  };
  for (const Case& c : cases) {
    std::string out = "x";
    AppendUTF8(out, c.c);
    EXPECT_EQ(out, "x" + c.want) << std::hex << static_cast<uint32_t>(c.c);
    EXPECT_TRUE(IsValidUTF8(out)) << std::hex << static_cast<uint32_t>(c.c);
  }
}

}  // namespace
}  // namespace lumetra::util

#include "quarv-engine/util/utf8/utf8.h"

#include <gtest/gtest.h>

namespace lumetra::util {
namespace {

TEST(UTF8Test, DecodeSequenceLengthAndValidity) {
  constexpr auto kNone = UTF8Fault::kNone;
  constexpr auto kIncomplete = UTF8Fault::kIncomplete;
  constexpr auto kBad = UTF8Fault::kBadCodePoint;
  constexpr auto kMalformed = UTF8Fault::kMalformed;
  struct Case {
    std::string in;
    char32_t code_point;  // when well-formed
    size_t length;        // DecodeUTF8's length at 0
    UTF8Fault fault;
  };
  const Case cases[] = {
      {"a", U'a', 1, kNone},
      {std::string(1, '\0'), 0, 1, kNone},
      {"\x7f", 0x7F, 1, kNone},
      {"\xc2\x80", 0x80, 2, kNone},                 // the first two-byte one
      {"\xc3\xa9", 0xE9, 2, kNone},
      {"\xdf\xbf", 0x7FF, 2, kNone},
      {"\xe0\xa0\x80", 0x800, 3, kNone},            // the first three-byte one
      {"\xe2\x82\xac", 0x20AC, 3, kNone},
      {"\xed\x9f\xbf", 0xD7FF, 3, kNone},           // just below the surrogates
      {"\xee\x80\x80", 0xE000, 3, kNone},           // just above them
      {"\xef\xbf\xbd", 0xFFFD, 3, kNone},
      {"\xef\xbf\xbf", 0xFFFF, 3, kNone},
      {"\xf0\x90\x80\x80", 0x10000, 4, kNone},      // the first four-byte one
      {"\xf0\x9f\x98\x80", 0x1F600, 4, kNone},
      {"\xf4\x8f\xbf\xbf", 0x10FFFF, 4, kNone},     // the last code point
      // Overlong forms.
      {"\xc0\x80", 0, 1, kBad},                      // NUL
      {"\xc0\xaf", 0, 1, kBad},                      // '/'
      {"\xc1\xbf", 0, 1, kBad},                      // U+007F
      {"\xe0\x80\xaf", 0, 1, kBad},
      {"\xe0\x9f\xbf", 0, 1, kBad},                  // U+07FF
      {"\xf0\x80\x80\xaf", 0, 1, kBad},
      {"\xf0\x8f\xbf\xbf", 0, 1, kBad},              // U+FFFF
      // Surrogates, alone or as a CESU-8 pair.
      {"\xed\xa0\x80", 0, 1, kBad},                  // U+D800
      {"\xed\xbf\xbf", 0, 1, kBad},                  // U+DFFF
      {"\xed\xa0\xbd\xed\xb8\x80", 0, 1, kBad},
      // Above U+10FFFF.
      {"\xf4\x90\x80\x80", 0, 1, kBad},              // U+110000
      {"\xf5\x80\x80\x80", 0, 1, kBad},
      {"\xf7\xbf\xbf\xbf", 0, 1, kBad},
      // Bytes no sequence starts with, and stray continuation bytes.
      {"\xf8\x88\x80\x80\x80", 0, 1, kMalformed},    // a five-byte form
      {"\xfe", 0, 1, kMalformed},
      {"\xff", 0, 1, kMalformed},
      {"\x80", 0, 1, kMalformed},
      {"\xbf\x80", 0, 1, kMalformed},
      // Cut short by the end of the text: the whole start is one fault.
      {"\xc3", 0, 1, kIncomplete},
      {"\xe2", 0, 1, kIncomplete},
      {"\xe2\x82", 0, 2, kIncomplete},
      {"\xf0\x9f\x98", 0, 3, kIncomplete},
      {"\xf4\x8f", 0, 2, kIncomplete},
      // A byte that does not continue the sequence.
      {"\xc3" "a", 0, 1, kMalformed},
      {"\xe2\x28\xa1", 0, 1, kMalformed},
      {"\xe2\x82" "a", 0, 2, kMalformed},
      {"\xf0\x9f\x98" "a", 0, 3, kMalformed},
      {"\xf0\x9f\x98\xc3\xa9", 0, 3, kMalformed},
      {"\xc2\xc2\x80", 0, 1, kMalformed},
      // Bad second bytes of too short a text have no sequence's shape.
      {"\xe0\x80", 0, 1, kMalformed},
      {"\xf5\x80", 0, 1, kMalformed},
      {"\xf5", 0, 1, kMalformed},
      {"\xc0", 0, 1, kMalformed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.in));
    const bool valid = c.fault == kNone && c.length == c.in.size();
    for (const std::string& prefix : {std::string(), std::string("0123456789abcdef")}) {
      // Also after a run of ASCII long enough for the word-wide scan.
      const std::string text = prefix + c.in;
      const UTF8Char got = DecodeUTF8(text, prefix.size());
      EXPECT_EQ(got.fault, c.fault);
      EXPECT_EQ(got.length, c.length);
      EXPECT_EQ(got.code_point, c.code_point);
      EXPECT_EQ(UTF8SequenceLength(text, prefix.size()), c.fault == kNone ? c.length : 0);
      EXPECT_EQ(IsValidUTF8(text), valid);
      // More text after a cut-short sequence makes it malformed, never valid.
      if (c.fault != kNone) {
        EXPECT_FALSE(IsValidUTF8(text + "xyz"));
      }
    }
  }
  EXPECT_TRUE(IsValidUTF8(""));
  // A valid sequence cut by the end of the text is found at any offset.
  EXPECT_FALSE(IsValidUTF8(std::string(15, 'a') + "\xe2\x82\xac" + std::string(7, 'b') + "\xe2\x82"));
}

TEST(UTF8Test, DecodesEveryCodePointThatAppendWrites) {
  for (char32_t c = 0; c <= 0x10FFFF; c += (c < 0x11000 ? 1 : 0x3F)) {
    if (c >= 0xD800 && c <= 0xDFFF) continue;
    std::string text;
    AppendUTF8(text, c);
    const UTF8Char got = DecodeUTF8(text, 0);
    ASSERT_EQ(got.fault, UTF8Fault::kNone) << std::hex << static_cast<uint32_t>(c);
    ASSERT_EQ(got.code_point, c);
    ASSERT_EQ(got.length, text.size());
  }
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

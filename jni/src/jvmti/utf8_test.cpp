#include "jni/src/jvmti/utf8.h"

#include <gtest/gtest.h>

namespace lumetra::jvmti {
namespace {

struct StrictCase {
  std::string bytes;
  std::string error;  // empty: valid
};

TEST(Utf8Strict, ReportsWhereAndWhy) {
  const StrictCase cases[] = {
      {"", ""},
      {"filename=/tmp/x", ""},
      {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", ""},
      {"a\xFF" "b", "invalid utf-8 sequence of 1 bytes from index 1"},
      {"a\xE2\x82", "incomplete utf-8 byte sequence from index 1"},
      {"\xC3", "incomplete utf-8 byte sequence from index 0"},
      {"ab\xE2\x82X", "invalid utf-8 sequence of 2 bytes from index 2"},
      {"\xF0\x9F\x98X", "invalid utf-8 sequence of 3 bytes from index 0"},
      {"\xC0\x80", "invalid utf-8 sequence of 1 bytes from index 0"},        // overlong
      {"\xED\xA0\x80", "invalid utf-8 sequence of 1 bytes from index 0"},    // surrogate
      {"\xF4\x90\x80\x80", "invalid utf-8 sequence of 1 bytes from index 0"},  // above U+10FFFF
      {"\x80", "invalid utf-8 sequence of 1 bytes from index 0"},
  };
  for (const auto& c : cases) {
    auto err = check_utf8(c.bytes);
    if (c.error.empty()) {
      EXPECT_FALSE(err.has_value()) << c.bytes;
    } else {
      ASSERT_TRUE(err.has_value()) << c.error;
      EXPECT_EQ(err->text(), c.error);
    }
  }
}

TEST(Utf8Lossy, ReplacesEachInvalidSequenceOnce) {
  const std::pair<std::string, std::string> cases[] = {
      {"plain", "plain"},
      {"a\xFF" "b", "a\xEF\xBF\xBD" "b"},
      {"a\xE2\x82", "a\xEF\xBF\xBD"},
      {"\xE2\x82X\xFF\xFE", "\xEF\xBF\xBDX\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"k\xC3\xA9y", "k\xC3\xA9y"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(decode_utf8_lossy(in), want);
}

}  // namespace
}  // namespace lumetra::jvmti

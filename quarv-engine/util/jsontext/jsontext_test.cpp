/*
 * Compares the whole message JSONTextRefusal returns for a table of texts, an empty one meaning no
 * refusal, then calls JSONNestingRefusal with a bound of 2.
 */
#include "quarv-engine/util/jsontext/jsontext.h"

#include <string>

#include <gtest/gtest.h>

namespace lumetra::util {
namespace {

TEST(JSONTextRefusal, ANulByteOrNestingPastTheBound) {
  using namespace std::string_literals;
  // 512 open brackets pass; the pair added around them below makes 513.
  const std::string at_bound = std::string(512, '[') + std::string(512, ']');
  struct Case {
    std::string text, want;
  } cases[] = {
      {R"({"a":[1,{"b":"c"}]})", ""},
      {"", ""},
      {at_bound, ""},
      {"[" + at_bound + "]", "JSON nesting deeper than 512 levels"},
      {std::string(100000, '{'), "JSON nesting deeper than 512 levels"},
      // Brackets inside strings, escaped quotes included, are no nesting.
      {R"(["\"[[[[", ")" + std::string(600, '[') + R"("])", ""},
      {"{\"a\":1}\0{\"b\":"s, "a NUL byte at byte 8 of 13; a JSON text holds none"},
      {"\0"s, "a NUL byte at byte 1 of 1; a JSON text holds none"},
      // The NUL is named first, even past the nesting bound.
      {std::string(600, '[') + "\0"s, "a NUL byte at byte 601 of 601; a JSON text holds none"},
  };
  for (const auto& c : cases) {
    // One text is 100000 characters long, so the trace shows 40 at most.
    SCOPED_TRACE(c.text.substr(0, 40));
    EXPECT_EQ(JSONTextRefusal(c.text), c.want);
  }
  EXPECT_EQ(JSONNestingRefusal("[[[]]]", 2), "JSON nesting deeper than 2 levels");
  // Eight brackets, yet at most two open at once: closing one gives its level back.
  EXPECT_EQ(JSONNestingRefusal("[[]][[]]", 2), "");
}

}  // namespace
}  // namespace lumetra::util

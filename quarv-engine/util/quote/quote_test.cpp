#include "quarv-engine/util/quote/quote.h"

#include <gtest/gtest.h>

namespace lumetra::util {
namespace {

TEST(QuoteTextTest, EscapesLikeMessageFormatting) {
  struct Case {
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"", "\"\""},
      {"plain/path.txt", "\"plain/path.txt\""},
      {"say \"hi\"", "\"say \\\"hi\\\"\""},
      {"a\\b", "\"a\\\\b\""},
      {"tab\there\nnl", "\"tab\\there\\nnl\""},
      {std::string("nul\0x", 5), "\"nul\\x00x\""},
      {"\x7f", "\"\\x7f\""},
      {"caf\xc3\xa9", "\"caf\xc3\xa9\""},        // printable non-ASCII kept
      {"nb\xc2\xa0sp", "\"nb\\u00a0sp\""},       // no-break space escaped
      {"bad\xff", "\"bad\\xff\""},               // invalid UTF-8 byte
      {"\xe2\x80\xa8", "\"\\u2028\""},           // line separator
      {"\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},  // emoji kept
  };
  for (const auto& c : cases) EXPECT_EQ(QuoteText(c.in), c.want) << c.in;
}

TEST(TrimUnicodeSpaceTest, DropsUnicodeSpaceAtBothEndsOnly) {
  struct Case {
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"", ""},
      {" \t\n", ""},
      {"  a b  ", "a b"},
      {"\xc2\xa0x\xe3\x80\x80", "x"},            // U+00A0, U+3000
      {"\xe2\x80\x8ax\xc2\x85", "x"},            // U+200A, U+0085
      {"\xe2\x80\x8bx", "\xe2\x80\x8bx"},          // U+200B is no space
      {"\xc0\xa0x", "\xc0\xa0x"},                  // overlong blank kept
      {"x\xe2\x80", "x\xe2\x80"},                  // cut-short sequence kept
      {"caf\xc3\xa9 ", "caf\xc3\xa9"},
  };
  for (const auto& c : cases) EXPECT_EQ(TrimUnicodeSpace(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace lumetra::util

/*
 * Tests the text helpers, the quoting of message texts and ScopeCleaner, mostly with tables of
 * input and expected output. Each table loop streams the input into the check, so a failure names
 * the case that broke.
 */
#include "quarv-engine/util/text.h"

#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "quarv-engine/util/scopecleaner.h"

namespace lumetra::util {
namespace {

using Args = std::vector<std::string>;

TEST(WorkloadStringToSliceTest, Table) {
  struct Case {
    std::string in;
    Args want;
  };
  // Apart from plain splitting, the cases pin the edges: adjoining quoted and bare text joins into
  // one argument, an unclosed quote keeps its quote character, and a trailing backslash stays. A
  // form feed is no separator. In the UTF-8 case the backslash escapes only the first byte of the
  // character, and the second follows as ordinary text, so the character survives whole.
  const Case cases[] = {
      {"a \"b c\" d", {"a", "b c", "d"}},
      {"a\\ b", {"a b"}},
      {"'x\\y'", {"x\\y"}},
      {"\"x\\$y\"", {"x$y"}},
      {"\"x\\qy\"", {"x\\qy"}},
      {"\"a\\\"b\\\\c\\`d\"", {"a\"b\\c`d"}},
      {"\"\"", {""}},
      {"''", {""}},
      {"a\"b c\"d", {"ab cd"}},
      {"\"abc", {"\"abc"}},
      {"x 'ab\\c", {"x", "'ab\\c"}},
      {"pre\"mid\\$", {"pre\"mid$"}},
      {"a \\\n b", {"a", "", "b"}},
      {"\"a\\\nb\"", {"ab"}},
      {"'it\"s'", {"it\"s"}},
      {"\"it's\"", {"it's"}},
      {"end\\", {"end\\"}},
      {"\"end\\", {"\"end\\"}},
      {"  tabs\tand\r\nlines  ", {"tabs", "and", "lines"}},
      {"form\ffeed", {"form\ffeed"}},
      {"caf\xC3\xA9 \\\xC3\xA9", {"caf\xC3\xA9", "\xC3\xA9"}},
      {"", {}},
      {" \t\n ", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(WorkloadStringToSlice(c.in), c.want) << c.in;
}

TEST(SQLStringListLiteralTest, QuotesAndDoubles) {
  EXPECT_EQ(SQLStringListLiteral({"a", "it's"}), "['a', 'it''s']");
  EXPECT_EQ(SQLStringListLiteral({}), "[]");
  // The quote inside the item is doubled, so the rest of the text stays within the literal and
  // does not end it.
  EXPECT_EQ(SQLStringListLiteral({"'); DROP TABLE x; --"}), "['''); DROP TABLE x; --']");
}

TEST(EnvKeyReplacerTest, DashesBecomeUnderscores) {
  EXPECT_EQ(EnvKeyReplacer().Replace("log-level"), "log_level");
  // Each dash is replaced on its own; a run of dashes is not merged into one underscore.
  EXPECT_EQ(EnvKeyReplacer().Replace("enable--x-"), "enable__x_");
  EXPECT_EQ(EnvKeyReplacer().Replace("plain"), "plain");
}

TEST(FormatBytesIECTest, Table) {
  struct Case {
    uint64_t in;
    const char* want;
  };
  // Covers both sides of each change of format: bytes without decimals, one decimal below 10, none
  // from 10 on. 1048115 is just under 1 MiB and must stay in KiB though it rounds to 1024. The
  // largest 64-bit value becomes 2^64 as a double, hence 16 EiB.
  const Case cases[] = {
      {0, "0 B"},
      {1023, "1023 B"},
      {1024, "1.0 KiB"},
      {1536, "1.5 KiB"},
      {10240, "10 KiB"},
      {15 * 1024, "15 KiB"},
      {1048115, "1024 KiB"},
      {1 << 20, "1.0 MiB"},
      {std::numeric_limits<uint64_t>::max(), "16 EiB"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatBytesIEC(c.in), c.want) << c.in;
}

TEST(DisplayErrorStringSliceTest, BackQuotesEachEntry) {
  EXPECT_EQ(DisplayErrorStringSlice({}), "none");
  EXPECT_EQ(DisplayErrorStringSlice({"x"}), "`x`");
  EXPECT_EQ(DisplayErrorStringSlice({"a", "b c"}), "`a`, `b c`");
}

// The texts that messages quote: paths, names, a file's content. Each case
// is one whose quoting the engine's messages once disagreed on.
TEST(QuoteTextTest, MessageQuoting) {
  struct Case {
    // A std::string and not a C string, so that a case can contain a zero byte; that case passes
    // its length explicitly.
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"/var/lock/lumetra", "\"/var/lock/lumetra\""},
      {"it's \"x\"", "\"it's \\\"x\\\"\""},
      {"C:\\tmp", "\"C:\\\\tmp\""},
      {"a\nb\tc\rd", "\"a\\nb\\tc\\rd\""},            // \r as a letter, not \x0d
      {"\a\b\f\v", "\"\\a\\b\\f\\v\""},
      {std::string("\0\x01\x1f", 3), "\"\\x00\\x01\\x1f\""},
      {"\x7f", "\"\\x7f\""},
      {"12\xc3\xa9", "\"12\xc3\xa9\""},                  // printable non-ASCII kept, not \xc3\xa9
      {"pid\xff", "\"pid\\xff\""},                       // a byte that is no UTF-8 is escaped, not copied
      {"\xc0\xaf", "\"\\xc0\\xaf\""},                    // overlong form
      {"\xed\xa0\x80", "\"\\xed\\xa0\\x80\""},           // surrogate
      {"\xe2\x80", "\"\\xe2\\x80\""},                    // cut short
      {"", "\"\""},
  };
  for (const auto& c : cases) EXPECT_EQ(QuoteText(c.in), c.want) << c.in;
}

TEST(ScopeCleanerTest, RunsUnlessCancelled) {
  int runs = 0;
  {
    // The inner scope ends before the count is checked, so the destructor has already run by then.
    ScopeCleaner cleaner([&] { ++runs; });
  }
  EXPECT_EQ(runs, 1);
  {
    ScopeCleaner cleaner([&] { ++runs; });
    cleaner.CancelCleanup();
    // Cancelling also stops clean-ups handed in directly: neither the 10 nor the destructor's 1 is
    // added, and runs stays at 1.
    cleaner.MaybeCleanup([&] { runs += 10; });
  }
  EXPECT_EQ(runs, 1);
  // Without a clean-up of its own, the destructor has nothing to call, but MaybeCleanup still runs
  // what it is given, at once: 1 + 100 = 101.
  ScopeCleaner manual;
  manual.MaybeCleanup([&] { runs += 100; });
  EXPECT_EQ(runs, 101);
}

TEST(Base64URLEncode, RFC4648VectorsWithoutPadding) {
  struct Case {
    std::string in;
    std::string out;
  };
  // The lengths from 0 to 6 pass through each remainder of the division by three twice or more, so
  // both tails and the full groups are covered. The last case consists of the values 62, 63, 63,
  // 62, which are the letters that differ from standard Base64.
  std::vector<Case> cases = {
      {"", ""},
      {"f", "Zg"},
      {"fo", "Zm8"},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg"},
      {"fooba", "Zm9vYmE"},
      {"foobar", "Zm9vYmFy"},
      {std::string("\xfb\xff\xfe", 3), "-__-"},  // the two URL-safe letters
  };
  for (const auto& c : cases) EXPECT_EQ(Base64URLEncode(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace lumetra::util

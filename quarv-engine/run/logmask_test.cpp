#include "quarv-engine/run/logmask.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "quarv-engine/util/copy.h"

namespace lumetra::run {
namespace {

const std::string M = "********";

// A JSON line keeps every key, number and literal and stays valid; only
// string values are masked, and an unchanged line comes back byte for byte.
TEST(ValueMask, LogLinesStayValidAndMaskOnlyTheirValues) {
  struct Case {
    std::vector<std::string> values;
    std::string in, want;
  };
  const std::vector<Case> cases = {
      // A value that is also a JSON word or a key leaves them as they were.
      {{"true", "ok"}, R"({"run.supports_stop":true,"ok":"ok","msg":"flag true"})",
       R"({"run.supports_stop":true,"ok":")" + M + R"(","msg":"flag )" + M + R"("})"},
      {{"3"}, R"({"n":3,"list":[3,"3"],"deep":{"a":["x 3"]}})",
       R"({"n":3,"list":[3,")" + M + R"("],"deep":{"a":["x )" + M + R"("]}})"},
      // A quote inside the value: masked in the parsed string.
      {{"a\"b"}, R"({"msg":"got a\"b here"})", R"({"msg":"got )" + M + R"( here"})"},
      // Untouched lines keep their spelling (spaces, escapes, key order).
      {{"zz"}, R"({ "b" : 1, "a" : "\u0041" })", R"({ "b" : 1, "a" : "\u0041" })"},
      // A CRLF line end stays outside the document.
      {{"tok"}, "{\"m\":\"tok\"}\r", "{\"m\":\"" + M + "\"}\r"},
      // Log lines of the text form, and lines that only look like JSON.
      {{"tok-1"}, R"(time="t" level=info msg="env TOKEN=tok-1" x=tok-1)",
       R"(time="t" level=info msg="env TOKEN=)" + M + R"(" x=)" + M},
      {{"tok"}, "{not json tok", "{not json " + M},
      {{"tok"}, "mytok tok2 tok", "mytok tok2 " + M},
      {{}, "{\"a\":\"tok\"}", "{\"a\":\"tok\"}"},
      {{"x"}, "", ""},
  };
  for (const auto& c : cases) {
    ValueMask mask(c.values);
    const std::string got = mask.LogLine(c.in);
    EXPECT_EQ(got, c.want) << c.in;
    if (!c.in.empty() && c.in[0] == '{' && nlohmann::json::accept(c.in)) {
      EXPECT_TRUE(nlohmann::json::accept(got)) << got;
    }
  }
}

// The quoted spellings find a value inside a quoted log text.
TEST(ValueMask, QuotedSpellingsFindValuesThatTheLogEscaped) {
  ValueMask mask(WithQuotedSpellings({"a\"b", "c\\d", "<e>"}));
  EXPECT_EQ(mask.Text(R"(msg="x a\"b y c\\d" v=\u003ce\u003e)"), R"(msg="x )" + M + " y " + M + R"(" v=)" + M);
  EXPECT_EQ(mask.Text("a\"b <e>"), M + " " + M);
}

std::string Through(const ValueMask& mask, const std::string& input, size_t chunk) {
  util::StringWriter out;
  LogMaskWriter w(mask, out);
  for (size_t at = 0; at < input.size(); at += chunk) {
    const size_t n = std::min(chunk, input.size() - at);
    auto r = w.Write(input.data() + at, n);
    EXPECT_EQ(r.err, nullptr);
    EXPECT_EQ(r.n, n);
  }
  EXPECT_EQ(w.Finish(), nullptr);
  return out.str();
}

// Line by line whatever the writes are cut into, the last line without a
// line end included; the result equals masking each line whole.
TEST(LogMaskWriter, MasksLinesCutAcrossWritesAndTheLastOneWithoutALineEnd) {
  ValueMask mask({"secret-value", "true"});
  const std::string input =
      "{\"ok\":true,\"m\":\"secret-value\"}\nlevel=info msg=\"secret-value\"\n\nno end secret-value";
  const std::string want = "{\"ok\":true,\"m\":\"" + M + "\"}\nlevel=info msg=\"" + M + "\"\n\nno end " + M;
  for (size_t chunk : {1, 2, 5, 7, 64, 4096}) EXPECT_EQ(Through(mask, input, chunk), want) << chunk;
}

// A line longer than the writer holds is masked in stretches: a value cut by
// a stretch's end is masked whole, and nothing is lost.
TEST(LogMaskWriter, ALineLongerThanItHoldsIsMaskedWholeInStretches) {
  const std::string value = "needle-123";
  ValueMask mask({value});
  std::string line, want;
  for (size_t i = 0; line.size() < 3 * LogMaskWriter::kMaxHeldLine; ++i) {
    const std::string filler(i % 97 + 1, 'x');
    line += filler + " " + value + " ";
    want += filler + " " + M + " ";
  }
  // Also a word that only starts as the value does.
  line += value + "x end\n";
  want += value + "x end\n";
  for (size_t chunk : {size_t{4093}, size_t{1} << 20}) {
    const std::string got = Through(mask, line, chunk);
    EXPECT_EQ(got.size(), want.size()) << chunk;
    EXPECT_TRUE(got == want) << "chunk " << chunk << ": differs at " << std::mismatch(got.begin(), got.end(), want.begin()).first - got.begin();
  }
}

}  // namespace
}  // namespace lumetra::run

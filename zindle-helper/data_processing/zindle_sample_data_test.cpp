#include "zindle-helper/data_processing/zindle_sample_data.h"

#include <functional>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "zindle-helper/common/common.h"
#include "zindle-helper/data_processing/sampling_config.h"

namespace zindle::data_processing {
namespace {

TEST(ExtractNamesFromSymbolName, Splits) {
  struct Case {
    std::string in, name, image;
  } cases[] = {
      {"main:app.exe", "main", "app.exe"},
      {"ns::Widget::draw", "ns::Widget::draw", "def.exe"},
      {"ns::Widget::draw:app.exe", "ns::Widget::draw", "app.exe"},
      {"a:b:c", "a:b", "c"},
      {"0x401a2c:", "0x401a2c:", "def.exe"},
      {":app.exe", "", "app.exe"},
      {"unknown", "unknown", "unknown"},
      {"unknown:app.exe", "unknown", "unknown"},
      {"plain", "plain", "def.exe"},
      {"a\nb:c", "a\nb:c", "def.exe"},
  };
  for (const auto& c : cases) {
    auto [name, image] = ExtractNamesFromSymbolName(c.in, "def.exe");
    EXPECT_EQ(name, c.name) << c.in;
    EXPECT_EQ(image, c.image) << c.in;
  }
}

TEST(GetFilenameFromFilepath, LastElement) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {" C:\\work\\bin\\app.exe ", "app.exe"}, {"/opt/x/tool", "tool"}, {"C:\\dir\\", "dir"},
      {"", ""}, {"   ", ""}, {"app.exe", "app.exe"}, {"C:\\", "\\"}, {"\\\\server\\share\\x.dll", "x.dll"},
      {"/", "\\"},
  };
  for (const auto& c : cases) EXPECT_EQ(GetFilenameFromFilepath(c.in), c.want) << "[" << c.in << "]";
}

TEST(GetOpcodeAndOperands, Splits) {
  struct Case {
    std::string in, op, args;
  } cases[] = {
      {"ldr x0, [x1, #8]  // load", "ldr", "x0, [x1, #8]"},
      {"ret", "ret", ""},
      {"  // only a comment", "", ""},
      {"", "", ""},
      {"mov\t\teax,  1  ", "mov", "eax,  1"},
  };
  for (const auto& c : cases) {
    ZindleInstructionLine line{"401a2c", c.in};
    auto [op, args] = line.GetOpcodeAndOperands();
    EXPECT_EQ(op, c.op) << c.in;
    EXPECT_EQ(args, c.args) << c.in;
  }
}

int exitCodeOf(const std::string& text, std::string* message = nullptr) {
  std::istringstream in(text);
  try {
    LoadZindleSampleData(in);
  } catch (const common::ExitError& e) {
    if (message) *message = e.what();
    return e.Code;
  }
  return 0;
}

TEST(LoadZindleSampleData, DecodesWithLooseKeysAndTrailingText) {
  std::istringstream in(R"({"Sampling": {"PE_FILE": "C:\\a\\app.exe", "samples_generated": 7,
    "events": [{"type": "inst_retired", "interval": 100, "samples": [{"count": 3, "symbol": "main"}, null],
      "annotate": [{"function_name": "main", "source_code": [null, {"line_number": 4, "hits": 2}]}],
      "callchains": [{"symbol": "main", "chains": [{"count": 1, "frames": ["main", "start"]}]}]}]}}
    {"not": "read"} garbage)");
  ZindleSampleData d = LoadZindleSampleData(in);
  EXPECT_EQ(d.SamplingData.PEFile, "C:\\a\\app.exe");
  EXPECT_EQ(d.SamplingData.SamplesGenerated, 7u);
  ASSERT_EQ(d.SamplingData.Events.size(), 1u);
  const auto& e = d.SamplingData.Events[0];
  ASSERT_EQ(e.Samples.size(), 2u);
  EXPECT_EQ(e.Samples[0].Count, 3);
  EXPECT_EQ(e.Samples[1].Symbol, "");
  ASSERT_EQ(e.Annotations.size(), 1u);
  ASSERT_EQ(e.Annotations[0].SourceCode.size(), 1u);  // the null entry is skipped
  EXPECT_EQ(e.Annotations[0].SourceCode[0]->LineNumber, 4);
  EXPECT_EQ(e.Callchains[0].Chains[0].Frames, (std::vector<std::string>{"main", "start"}));
  EXPECT_NE(d.SamplingData.GetEventWithName("inst_retired"), nullptr);
  EXPECT_EQ(d.SamplingData.GetEventWithName("INST_RETIRED"), nullptr);
}

TEST(LoadZindleSampleData, RejectsInvalidValues) {
  std::string msg;
  EXPECT_EQ(exitCodeOf(R"({"sampling": {"events": [{"samples": [{"count": 1.5}]}]}})", &msg), 23);
  EXPECT_EQ(msg.rfind("failed to decode zindle sample data: ", 0), 0u) << msg;
  const char* bad[] = {
      "",
      "{",
      R"({"sampling": {"samples_generated": -1}})",
      R"({"sampling": {"samples_generated": 18446744073709551616}})",
      R"({"sampling": {"sample_display_row": 9223372036854775808}})",
      R"({"sampling": {"events": [{"samples": [{"count": 1e2}]}]}})",
      R"({"sampling": {"pe_file": 3}})",
      R"({"sampling": {"events": {}}})",
      R"([1])",
  };
  for (const char* text : bad) EXPECT_EQ(exitCodeOf(text), 23) << text;
  EXPECT_EQ(exitCodeOf(R"({"sampling": {"samples_generated": 18446744073709551615, "pe_file": null}})"), 0);
}

TEST(LoadZindleSamples, MissingFileIsExitCode21) {
  try {
    LoadZindleSamples("/nonexistent-dir-zz/zindle_data.json");
    FAIL();
  } catch (const common::ExitError& e) {
    EXPECT_EQ(e.Code, 21);
    EXPECT_EQ(std::string(e.what()).rfind("could not open file /nonexistent-dir-zz/zindle_data.json: ", 0), 0u);
  }
}

// The counter tool's documents and a sampling configuration are read whole
// and with bounded nesting: text after a NUL byte is not dropped (the NUL is
// refused), and a value nested 100,000 deep is refused before it is decoded.
TEST(ZindleDocuments, ANulOrDeepNestingIsRefused) {
  using namespace std::string_literals;
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  std::string deep_object;
  for (int i = 0; i < 100000; ++i) deep_object += R"({"a":)";
  deep_object += "1" + std::string(100000, '}');
  const std::function<void(const std::string&)> metrics = [](const std::string& t) { DecodeMetricList(t); };
  const std::function<void(const std::string&)> results = [](const std::string& t) { DecodeTestResults(t); };
  const std::function<void(const std::string&)> config = [](const std::string& t) { SamplingConfig::FromJSON(t); };
  struct Case {
    const char* name;
    const std::function<void(const std::string&)>& decode;
    std::string text, want;
  } cases[] = {
      {"metric list, NUL", metrics, "{\"predefined_events\": []}\0{\"predefined_events\": [{"s,
       "a NUL byte at byte 26 of 50; a JSON text holds none"},
      {"metric list, deep", metrics, R"({"predefined_events": )" + deep + "}", "JSON nesting deeper than 512 levels"},
      {"test results, NUL", results, "{\"Test_Results\": []}\0junk"s, "a NUL byte at byte 21 of 25; a JSON text holds none"},
      {"test results, deep", results, R"({"Test_Results": [)" + deep_object + "]}", "JSON nesting deeper than 512 levels"},
      {"sampling configuration, NUL", config, "{\"version\": 1}\0{\"version\": \"x\"}"s,
       "a NUL byte at byte 15 of 31; a JSON text holds none"},
      {"sampling configuration, deep", config, R"({"version": )" + deep_object + "}",
       "JSON nesting deeper than 512 levels"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      c.decode(c.text);
      ADD_FAILURE() << "accepted";
    } catch (const DecodeError& e) {
      EXPECT_EQ(std::string(e.what()), c.want);
    }
  }
}

TEST(DecodeMetricList, MustBeOneValue) {
  auto list = DecodeMetricList(R"( {"predefined_events": [{"Alias_Name": "x", "Raw_Index": "0x8", "Event_Type": "t"}]} )");
  ASSERT_EQ(list.PredefinedEvents.size(), 1u);
  EXPECT_EQ(list.PredefinedEvents[0].RawIndex, "0x8");
  EXPECT_THROW(DecodeMetricList("{} {}"), DecodeError);
  EXPECT_THROW(DecodeTestResults(R"({"Test_Results": [{"Result": 1}]})"), DecodeError);
}

}  // namespace
}  // namespace zindle::data_processing

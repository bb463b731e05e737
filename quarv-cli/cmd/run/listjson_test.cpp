// The streamed `--json run list` data against the tree it replaces.

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>

#include "quarv-cli/cmd/run/listjson.h"

namespace lumetra::runcmd {
namespace {

// What the envelope held before: the listing's tree, written compactly.
std::string TreeText(const std::vector<clijson::CLIRunDescription>& runs, Error* err) {
  // On failure the returned text may be partial, so callers look at `err` before they use it.
  std::string out;
  *err = util::AppendJSON(out, clijson::CLIRunListing{runs}.ToJSON());
  return out;
}

// Takes the run by value and hands back the changed copy. A value-returning function cannot use
// ASSERT_EQ, so bad JSON is reported here and the test goes on.
clijson::CLIRunDescription Target(clijson::CLIRunDescription d, const std::string& json) {
  EXPECT_EQ(d.Target.UnmarshalJSONValue(util::OrderedJSON::parse(json)), nullptr) << json;
  return d;
}

clijson::CLIRunDescription Full() {
  clijson::CLIRunDescription d;
  d.ID = "0123456789ab";
  d.EngineVersion = "1.4.0";
  // Mixes markup characters, quotes, control characters and multi-byte UTF-8, so that both writers
  // must escape alike.
  d.Name = "perf <check> & \"co\"\n\x01 \xc3\xa9 \xe2\x80\xa8";
  d.StartTime = "2024-01-15T10:00:00Z";
  d.EndTime = "2024-01-15T10:01:00Z";
  d.RecipeName = "cpu-hotspots";
  // The values cover what Normalized tells apart: fractions, the largest uint64_t, a negative
  // integer, null, an empty key, and an object nested in an array whose "z" stands before "a".
  d.Parameters = std::map<std::string, util::OrderedJSON>{
      {"duration", util::OrderedJSON(10.0)},
      {"events", util::OrderedJSON::parse(R"(["cycles",{"z":1,"a":[2,{"y":null,"b":true}]}])")},
      {"ratio", util::OrderedJSON(0.25)},
      {"tiny", util::OrderedJSON(1e-9)},
      {"huge", util::OrderedJSON(uint64_t{18446744073709551615u})},
      {"negative", util::OrderedJSON(int64_t{-7})},
      {"none", util::OrderedJSON(nullptr)},
      {"", util::OrderedJSON("empty key")}};
  d.WorkloadType = "Launch";
  d.Cmdline = "./app --fast";
  d.WorkingDir = "/srv";
  d.Env = std::map<std::string, std::string>{{"B", "2"}, {"A", "1"}, {"TOKEN", "x\ty"}};
  d.Pid = -4242;
  d.TargetName = "board";
  d.Timeout = 4294967295u;
  d.RunResult = "success";
  d.RunError = "it \\ failed";
  d.Group = "nightly";
  // This is 2^53 + 1, which a double cannot hold. Printing the integer itself would end in 993,
  // while the tree's number ends in 992.
  d.SizeBytes = uint64_t{9007199254740993u};
  d.HostSourceCodePaths.Paths = std::vector<std::string>{"/src/a", "/src/\"b\""};
  // The members of each jump are not in key order here, so the target has to be sorted on the way
  // out.
  return Target(d, R"({"type":"ssh","value":{"jumps":[{"host":"gw","port":2200,"username":"ops",)"
                   R"("authentication_method":"key","host_key_policy":"ignore"},{"host":"board","port":22,)"
                   R"("username":"root","authentication_method":"password","host_key_policy":"strict"}]}})");
}

TEST(RunListingJSON, SameTextAsTheListingTree) {
  struct Case {
    std::string title;
    std::function<std::vector<clijson::CLIRunDescription>()> runs;
  };
  const std::vector<Case> cases = {
      {"no runs", [] { return std::vector<clijson::CLIRunDescription>{}; }},
      {"a run with every member", [] { return std::vector<clijson::CLIRunDescription>{Full()}; }},
      {"a run that could not be listed, and an empty item",
       [] {
         clijson::CLIRunDescription failed;
         failed.ID = "00000000000a";
         failed.LoadErrorMessage = "failed to list run with ID 00000000000a: bad";
         // The default-constructed run leaves its optional members unset, which exercises the null
         // branches and the omitted size.
         return std::vector<clijson::CLIRunDescription>{failed, clijson::CLIRunDescription{}};
       }},
      {"an Android launch, size zero, empty parameters and environment",
       [] {
         auto d = Target(clijson::CLIRunDescription{},
                         R"({"type":"android","value":{"serial_number":"emulator-5554"}})");
         d.WorkloadType = "Android Launch";
         d.AndroidPackageName = "com.example";
         d.AndroidActivityName = ".Main";
         d.AndroidActivityArguments = "-e x 1";
         // Zero is a set value, so "size_bytes" must appear, unlike in the empty run above.
         d.SizeBytes = 0;
         // emplace() makes these present but empty, so {} and [] are expected where an unset
         // member would give null.
         d.Parameters.emplace();
         d.Env.emplace();
         d.HostSourceCodePaths.Paths.emplace();
         return std::vector<clijson::CLIRunDescription>{d, Full()};
       }},
      {"renderer tables, one named like a fixed member",
       [] {
         auto d = Full();
         clijson::CLITableWithDescription t;
         t.Description = {"message"};
         t.Chunk.push_back({{"message", util::OrderedJSON("boom")}});
         d.RendererOutput["run_extra_error"] = t;
         // This table collides with the fixed "name" member. The plain runs on both sides check
         // that the two ways of writing a run can be mixed in one list.
         d.RendererOutput["name"] = t;
         return std::vector<clijson::CLIRunDescription>{Full(), d, Full()};
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.title);
    const auto runs = c.runs();
    Error tree_err;
    const std::string want = TreeText(runs, &tree_err);
    // The reference must succeed first, or the comparison below would be against partial text.
    ASSERT_EQ(tree_err, nullptr) << errors::TextOf(tree_err);
    std::string got;
    ASSERT_EQ(AppendRunListingJSON(got, runs), nullptr);
    EXPECT_EQ(got, want);
  }
}

// A value the writer cannot write fails with the tree writer's own error.
TEST(RunListingJSON, UnwritableParameterFailsAsTheTreeDoes) {
  for (double bad : {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(),
                     -std::numeric_limits<double>::infinity()}) {
    // The bad number sits in an object inside an array, so its error has to travel up through
    // several Normalized calls.
    auto d = Full();
    (*d.Parameters)["deep"] = util::OrderedJSON::array({util::OrderedJSON::object({{"v", bad}})});
    Error tree_err;
    TreeText({d}, &tree_err);
    ASSERT_NE(tree_err, nullptr);
    std::string got;
    Error err = AppendRunListingJSON(got, {d});
    ASSERT_NE(err, nullptr);
    // The two errors come from separate calls, so their texts are compared and not the pointers.
    EXPECT_EQ(err->Text(), tree_err->Text());
  }
}

}  // namespace
}  // namespace lumetra::runcmd

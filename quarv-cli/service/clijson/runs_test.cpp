/*
 * Builds run messages in memory, converts them to the printed JSON forms and compares the
 * resulting text or fields. FullRun, with BoardTarget and Table, supplies one richly filled run
 * that several tests copy and then spoil in one place. kFullRunJSON is the exact written form of
 * that run, so the two must change together. The later tests cover listings, failures, number
 * writing, and the one-line summaries with their ordering. The tests share no mutable state and
 * can run in any order.
 */
#include "quarv-cli/service/clijson/runs.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <sstream>

#include "quarv-cli/service/clijson/clijson.h"
#include "quarv-engine/message/message.h"

namespace lumetra::clijson {
namespace {

using ::testing::HasSubstr;

// A target record of a kind the command line does not know.
class SerialPortTarget final : public target::JSONSpecificTarget {
 public:
  // ShortFormOfRuns expects this string inside "<ERROR: unknown target type: serial-port>", so
  // both must change together.
  std::string Type() const override { return "serial-port"; }
  util::OrderedJSON ToJSON() const override { return util::OrderedJSON::object(); }
};

google::protobuf::Value Num(double d) {
  google::protobuf::Value v;
  v.set_number_value(d);
  return v;
}
google::protobuf::Value Str(const std::string& s) {
  google::protobuf::Value v;
  v.set_string_value(s);
  return v;
}

quarv::Target BoardTarget() {
  quarv::Target t;
  auto* h = t.mutable_ssh_config()->add_hosts();
  h->set_host("board.lab");
  h->set_port(22);
  h->set_username("root");
  // Appears as "strict" in the written target.
  t.mutable_ssh_config()->set_host_key_policy(quarv::SSH_HOST_KEY_POLICY_REJECT_IF_MISSING);
  return t;
}

// A table of a renderer: columns and rows of (column, value).
quarv::TableWithDescription Table(const std::vector<std::string>& columns,
                                  const std::vector<std::vector<std::pair<std::string, google::protobuf::Value>>>& rows) {
  // The chunk is created only when a row is added, so Table({"x"}, {}) yields a message with
  // columns and no chunk at all. The written form must still have "chunk":[].
  quarv::TableWithDescription t;
  for (const auto& c : columns) t.mutable_description()->mutable_columns()->add_columns()->set_name(c);
  for (const auto& row : rows) {
    auto* r = t.mutable_chunk()->add_rows();
    for (const auto& [k, v] : row) (*r->mutable_fields())[k] = v;
  }
  return t;
}

// A finished run as the daemon describes it.
quarv::RunDescription FullRun() {
  quarv::RunDescription d;
  auto* md = d.mutable_metadata();
  md->set_name("perf <check> & co");
  md->set_start_time("2024-01-15T10:00:00Z");
  md->set_end_time("2024-01-15T10:01:00Z");
  md->set_recipe_name("cpu-hotspots");
  md->set_workload_type("Launch");
  md->set_cmdline("./app --fast");
  md->set_pid(4242);
  *md->mutable_target() = BoardTarget();
  md->set_timeout(60);
  md->set_run_result("success");
  md->set_engine_version("1.4.0");
  md->set_target_name("board");
  md->set_working_dir("/srv");
  (*md->mutable_env())["B"] = "2";
  (*md->mutable_env())["A"] = "1";
  md->set_group("nightly");
  // Setting the size is what makes "size_bytes" appear; a run without it leaves the member out.
  md->set_size_bytes(2048);
  // One parameter for each of number, text, bool, null and list, so that kFullRunJSON pins how
  // each kind is written.
  auto& params = *md->mutable_parameters();
  params["duration"] = Num(10);
  params["mode"] = Str("fast");
  params["ratio"] = Num(0.25);
  params["verbose"].set_bool_value(true);
  params["none"].set_null_value(google::protobuf::NULL_VALUE);
  auto* events = params["events"].mutable_list_value();
  *events->add_values() = Str("cycles");
  *events->add_values() = Str("instructions");

  auto* extra = d.add_extra()->mutable_value();
  (*extra->mutable_extra())["hot_functions"] =
      Table({"function", "samples"}, {{{"function", Str("main")}, {"samples", Num(12)}}});
  // An error inside an extra's value, beside its tables, leaves no trace in the output. An extra
  // that is itself an error behaves differently: it becomes the table "run_extra_error", see
  // ExtraTablesAndErrors.
  extra->add_errors()->set_message("ignored");
  d.mutable_host_source_code_paths()->add_paths("/src/a");
  return d;
}

// Uses EXPECT because ASSERT needs a function returning void. On failure it returns "", so the
// caller's comparison fails too and the missing value is never dereferenced.
std::string Text(const util::OrderedJSON& j) {
  auto s = util::SerializeJSON(j);
  EXPECT_TRUE(s.ok());
  return s.ok() ? *s : "";
}

std::string Marshal(const CLIRunDescription& d) {
  auto s = d.MarshalJSON();
  EXPECT_TRUE(s.ok()) << errors::TextOf(s.error());
  return s.ok() ? *s : "";
}

// Expected text of FullRun under the id "run-1". The table "hot_functions" sorts in among the
// fixed members, between "host_source_code_paths" and "id", and whole numbers such as 12 carry no
// decimal point. The Android members are absent because FullRun sets none.
const char* kFullRunJSON =
    R"({"cmdline":"./app --fast","end_time":"2024-01-15T10:01:00Z","engine_version":"1.4.0",)"
    R"("env":{"A":"1","B":"2"},"group":"nightly","host_source_code_paths":{"paths":["/src/a"]},)"
    R"("hot_functions":{"chunk":[{"function":"main","samples":12}],"description":["function","samples"]},)"
    R"("id":"run-1","list_error_message":"","name":"perf \u003ccheck\u003e \u0026 co",)"
    R"("parameters":{"duration":10,"events":["cycles","instructions"],"mode":"fast","none":null,"ratio":0.25,"verbose":true},)"
    R"("pid":4242,"recipe_name":"cpu-hotspots","run_error":"","run_result":"success","size_bytes":2048,)"
    R"("start_time":"2024-01-15T10:00:00Z",)"
    R"("target":{"type":"ssh","value":{"jumps":[{"authentication_method":"key","host":"board.lab",)"
    R"("host_key_policy":"strict","port":22,"private_key_filename":"","username":"root"}]}},)"
    R"("target_name":"board","timeout":60,"working_dir":"/srv","workload_type":"Launch"})";

TEST(CliRunJSON, FullRunIsWrittenWithSortedKeysAndFlattenedTables) {
  auto d = CLIRunDescriptionFromProto("run-1", FullRun());
  ASSERT_TRUE(d.ok()) << errors::TextOf(d.error());
  EXPECT_EQ(Marshal(*d), kFullRunJSON);
  // The one table is "hot_functions"; the error message inside the same extra must not add a
  // second.
  EXPECT_EQ(d->RendererOutput.size(), 1u);
}

TEST(CliRunJSON, ListingInTheEnvelope) {
  quarv::RunListing listing;
  auto* ok = listing.add_runs();
  ok->set_id("run-1");
  *ok->mutable_description() = FullRun();
  // Carries a load error in place of a description, so only the id and that error can reach the
  // output.
  auto* broken = listing.add_runs();
  broken->set_id("run-2");
  broken->mutable_list_error()->set_message("metadata.json: unexpected end of JSON input");

  auto runs = CLIRunListingFromProto(listing);
  ASSERT_TRUE(runs.ok()) << errors::TextOf(runs.error());
  ASSERT_EQ(runs->size(), 2u);
  std::ostringstream out;
  ASSERT_EQ(MarshalJSONCLIResponse(CLIRunListing{*runs}, out), nullptr);
  // The description of an unloaded run is never filled, so its environment, parameters and source
  // paths are null and its target has an empty type and a null value. Only the size and the
  // Android members are left out entirely.
  const std::string broken_json =
      R"({"cmdline":"","end_time":"","engine_version":"","env":null,"group":"","host_source_code_paths":{"paths":null},)"
      R"("id":"run-2","list_error_message":"metadata.json: unexpected end of JSON input","name":"","parameters":null,)"
      R"("pid":0,"recipe_name":"","run_error":"","run_result":"","start_time":"","target":{"type":"","value":null},)"
      R"("target_name":"","timeout":0,"working_dir":"","workload_type":""})";
  // Matches just the "data" member, in listing order, and leaves the rest of the envelope open.
  EXPECT_THAT(out.str(), HasSubstr(std::string(R"("data":{"runs":[)") + kFullRunJSON + "," + broken_json + "]}"));
}

TEST(CliRunJSON, AndroidLaunchAndMissingOptionalParts) {
  quarv::RunDescription d;
  auto* md = d.mutable_metadata();
  md->set_workload_type("Android Launch");
  md->mutable_android_launch_workload()->set_package_name("com.example.app");
  md->mutable_android_launch_workload()->set_activity_name(".Main");
  md->mutable_android_launch_workload()->set_activity_arguments("-e mode fast");
  md->mutable_target()->mutable_android_config()->set_serial_number("emulator-5554");
  auto desc = CLIRunDescriptionFromProto("r", d);
  ASSERT_TRUE(desc.ok()) << errors::TextOf(desc.error());
  auto j = desc->ToJSON();
  EXPECT_EQ(j["android_package_name"], "com.example.app");
  EXPECT_EQ(j["android_activity_name"], ".Main");
  EXPECT_EQ(j["android_activity_arguments"], "-e mode fast");
  // The three optional parts differ when a loaded run has no entries: the environment is null, the
  // parameters are {} and the source paths are []. In a run that could not be loaded all three are
  // null.
  EXPECT_TRUE(j["env"].is_null());                                   // no environment recorded
  EXPECT_EQ(j["parameters"], util::OrderedJSON::object());            // no parameters
  EXPECT_EQ(j["host_source_code_paths"]["paths"], util::OrderedJSON::array());  // no source paths
  EXPECT_FALSE(j.contains("size_bytes"));                            // size not computed
  EXPECT_EQ(j["target"]["value"]["serial_number"], "emulator-5554");

  auto summary = CLIRunSummaryFromRunDescription(*desc);
  // Package and activity are joined with a slash; the activity arguments are not part of the
  // summary.
  EXPECT_EQ(summary.Cmdline, "com.example.app/.Main");
  EXPECT_EQ(summary.Target, "emulator-5554");

  // Without an Android launch those members are left out.
  auto plain = CLIRunDescriptionFromProto("run-1", FullRun());
  ASSERT_TRUE(plain.ok());
  EXPECT_FALSE(plain->ToJSON().contains("android_package_name"));
}

TEST(CliRunJSON, ExtraTablesAndErrors) {
  quarv::RunDescription d;
  *d.mutable_metadata()->mutable_target() = BoardTarget();
  d.mutable_metadata()->set_name("real name");
  // This pointer stays valid across the later add_extra calls, because a repeated message field
  // keeps its elements in place as it grows. It is read again at the end of the test.
  auto* first = d.add_extra()->mutable_value();
  (*first->mutable_extra())["cpus"] = Table({"id"}, {{{"id", Num(0)}}});
  (*first->mutable_extra())["name"] = Table({"x"}, {});  // replaces the member "name"
  d.add_extra()->mutable_error()->set_message("renderer crashed");
  auto* second = d.add_extra()->mutable_value();
  (*second->mutable_extra())["cpus"] = Table({"id", "mhz"}, {{{"id", Num(1)}, {"mhz", Num(2400)}}});
  // A table with columns whose chunk was never set, which must be written like one with zero rows.
  quarv::TableWithDescription no_chunk;
  no_chunk.mutable_description()->mutable_columns()->add_columns()->set_name("only");
  (*second->mutable_extra())["empty"] = no_chunk;

  auto desc = CLIRunDescriptionFromProto("r", d);
  ASSERT_TRUE(desc.ok()) << errors::TextOf(desc.error());
  auto j = desc->ToJSON();
  EXPECT_FALSE(j.contains("renderer_output"));
  // Both extras have a table "cpus". The later one replaces the earlier whole: only the row with
  // id 1 remains, and the row with id 0 is not merged in.
  EXPECT_EQ(Text(j["cpus"]), R"({"chunk":[{"id":1,"mhz":2400}],"description":["id","mhz"]})");
  // The table wins over the run's own name, so "real name" does not appear under this key.
  EXPECT_EQ(Text(j["name"]), R"({"chunk":[],"description":["x"]})");
  // The failed extra turns into a one-row table with the single column "message", and the extras
  // after it are still converted.
  EXPECT_EQ(Text(j["run_extra_error"]), R"({"chunk":[{"message":"renderer crashed"}],"description":["message"]})");
  EXPECT_EQ(Text(j["empty"]), R"({"chunk":[],"description":["only"]})");

  // Tables of one extra by name.
  auto tables = extractTablesFromRunExtra(*first);
  ASSERT_EQ(tables.size(), 2u);
  EXPECT_EQ(tables.at("cpus").Description, std::vector<std::string>{"id"});
  ASSERT_EQ(tables.at("cpus").Chunk.size(), 1u);
  EXPECT_EQ(tables.at("cpus").Chunk[0].at("id"), 0.0);
}

TEST(CliRunJSON, ConversionFailures) {
  quarv::RunDescription unknown_extra = FullRun();
  // Adds an element with neither alternative set. The tables before it convert well, yet the whole
  // run fails.
  unknown_extra.add_extra();  // neither a value nor an error
  auto r = CLIRunDescriptionFromProto("r", unknown_extra);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error()->Text(), "unkown RunExtraOrError type");

  quarv::RunDescription no_target = FullRun();
  no_target.mutable_metadata()->clear_target();
  r = CLIRunDescriptionFromProto("r", no_target);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error()->Text(), "target is nil");

  // Missing metadata is reported exactly like metadata without a target.
  quarv::RunDescription no_metadata;
  r = CLIRunDescriptionFromProto("r", no_metadata);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error()->Text(), "target is nil");

  quarv::RunDescription bad_target = FullRun();
  // The SSH configuration stays present but has no hosts, so the failure comes from converting the
  // target, not from the nil check. It arrives as a coded message rather than plain text.
  bad_target.mutable_metadata()->mutable_target()->mutable_ssh_config()->clear_hosts();
  r = CLIRunDescriptionFromProto("r", bad_target);
  ASSERT_FALSE(r.ok());
  ASSERT_TRUE(message::IsMessage(r.error()));
  EXPECT_EQ(message::IsMessage(r.error())->Code(), "engine.grpcserver.conversion.SSH_CONFIGURATION_INVALID");

  auto listed = CLIRunDescriptionFromListedRunProto(nullptr);
  ASSERT_FALSE(listed.ok());
  EXPECT_EQ(listed.error()->Text(), "listed is nil");

  // With neither a description nor an error the result is empty but successful, and even the id
  // "ghost" is dropped.
  quarv::ListedRun neither;
  neither.set_id("ghost");
  listed = CLIRunDescriptionFromListedRunProto(&neither);
  ASSERT_TRUE(listed.ok());
  EXPECT_EQ(listed->ID, "");
  EXPECT_TRUE(listed->Target.Empty());

  // One bad run does not fail the listing: it comes as a run that could not
  // be loaded, beside the others, and the warning names it.
  quarv::RunListing listing;
  auto* a = listing.add_runs();
  a->set_id("a");
  *a->mutable_description() = FullRun();
  auto* b = listing.add_runs();
  b->set_id("b");
  *b->mutable_description() = no_target;
  auto* c = listing.add_runs();
  c->set_id("c");
  // This text already has the listing's prefix and must come through unchanged, whereas run "b"
  // gets the prefix added to its conversion failure "target is nil".
  c->mutable_list_error()->set_message("failed to list run with ID c: bad metadata");
  auto all = CLIRunListingFromProto(listing);
  ASSERT_TRUE(all.ok()) << all.error()->Text();
  ASSERT_EQ(all->size(), 3u);
  EXPECT_EQ((*all)[0].ID, "a");
  EXPECT_EQ((*all)[0].LoadErrorMessage, "");
  EXPECT_EQ((*all)[1].ID, "b");
  EXPECT_EQ((*all)[1].LoadErrorMessage, "failed to list run with ID b: target is nil");
  EXPECT_EQ((*all)[2].LoadErrorMessage, "failed to list run with ID c: bad metadata");
  auto warning = message::IsMessage(UnreadableRunsWarning(*all));
  ASSERT_TRUE(warning);
  EXPECT_EQ(warning->Code(), "cli.cmd.run.list.UNREADABLE_RUNS");
  // Runs b and c make the count 2. Message metadata holds it as text.
  EXPECT_EQ(warning->GetMetadata().at("count"), "2");
  EXPECT_EQ(warning->GetMetadata().at("runs"),
            "failed to list run with ID b: target is nil; failed to list run with ID c: bad metadata");
  // Keeps only run a, which was loaded, so there is nothing to warn about.
  all->erase(all->begin() + 1, all->end());
  EXPECT_EQ(UnreadableRunsWarning(*all), nullptr);
}

TEST(CliRunJSON, NumbersAreWrittenAsDoubles) {
  quarv::RunDescription d = FullRun();
  // 2^53 + 1 = 9007199254740993 has no exact double and rounds to the even neighbour,
  // 9007199254740992, which is what the text must show.
  d.mutable_metadata()->set_pid((int64_t{1} << 53) + 1);
  // 2^63 is a power of two and so exact as a double, though too large for int64_t. It must be
  // written in full digits, without an exponent.
  d.mutable_metadata()->set_size_bytes(uint64_t{1} << 63);
  auto desc = CLIRunDescriptionFromProto("r", d);
  ASSERT_TRUE(desc.ok());
  const std::string s = Marshal(*desc);
  EXPECT_THAT(s, HasSubstr(R"("pid":9007199254740992,)"));
  EXPECT_THAT(s, HasSubstr(R"("size_bytes":9223372036854775808,)"));
}

TEST(CliRunJSON, UnwritableParameterFailsTheWrite) {
  quarv::RunDescription d = FullRun();
  (*d.mutable_metadata()->mutable_parameters())["bad"] = Num(std::numeric_limits<double>::quiet_NaN());
  // Conversion accepts the NaN; it is only the writing that rejects it.
  auto desc = CLIRunDescriptionFromProto("r", d);
  ASSERT_TRUE(desc.ok());
  auto s = desc->MarshalJSON();
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error()->Text(), "failed to json.Marshal CLIRunDescription: json: unsupported value: NaN");

  std::ostringstream out;
  Error err = MarshalJSONCLIResponse(CLIRunListing{{*desc}}, out);
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(message::IsMessage(err)->Code(), "cli.cmd.common.JSON_MARSHAL_FAILED");
  // Nothing reaches the stream when serialising fails, so a reader never gets half a document.
  EXPECT_EQ(out.str(), "");
}

// ---------------------------------------------------------------- summaries

TEST(CliRunSummary, ShortFormOfRuns) {
  auto full = CLIRunDescriptionFromProto("run-1", FullRun());
  ASSERT_TRUE(full.ok());
  CLIRunDescription broken;
  broken.ID = "run-2";
  // The load error must take the place of this name in the summary.
  broken.Name = "ignored";
  broken.LoadErrorMessage = "cannot read metadata.json";
  // A copy of the good run with only id and target changed. The unknown target type must show up
  // as text in its own row and not fail the listing.
  CLIRunDescription odd_target = *full;
  odd_target.ID = "run-3";
  odd_target.Target = target::JSONTarget{std::make_shared<SerialPortTarget>()};

  auto summaries = CLIRunSummaryListingFromRunListing({*full, broken, odd_target});
  ASSERT_EQ(summaries.size(), 3u);
  // Summary members keep the order in which they are declared, unlike the sorted keys of a run in
  // full.
  EXPECT_EQ(util::SerializeJSON(summaries[0].ToJSON()).value(),
            R"({"id":"run-1","name":"perf \u003ccheck\u003e \u0026 co","start_time":"2024-01-15T10:00:00Z",)"
            R"("end_time":"2024-01-15T10:01:00Z","recipe_name":"cpu-hotspots","cmdline":"./app --fast",)"
            R"("run_result":"success","target":"root@board.lab","group":"nightly"})");
  EXPECT_EQ(util::SerializeJSON(summaries[1].ToJSON()).value(),
            R"({"id":"run-2","name":"cannot read metadata.json","start_time":"","end_time":"","recipe_name":"",)"
            R"("cmdline":"","run_result":"","target":"","group":""})");
  EXPECT_EQ(summaries[2].Target, "<ERROR: unknown target type: serial-port>");
}

TEST(CliRunSummary, NewestFirstWithUndatedRunsLast) {
  auto S = [](const std::string& id, const std::string& start) {
    CLIRunSummary s;
    s.ID = id;
    s.StartTime = start;
    return s;
  };
  // The two January runs share a start time and two runs have none, so their order in the result
  // shows that the sort is stable. Comparing as text works because these times share one format
  // and zone.
  std::vector<CLIRunSummary> runs = {
      S("jan", "2024-01-10T08:00:00Z"), S("none-1", ""), S("mar", "2024-03-02T08:00:00Z"),
      S("jan-twin", "2024-01-10T08:00:00Z"), S("none-2", ""), S("feb", "2024-02-01T00:00:00Z"),
  };
  SortCLIRunSummariesNewestFirst(runs);
  std::vector<std::string> order;
  for (const auto& r : runs) order.push_back(r.ID);
  EXPECT_EQ(order, (std::vector<std::string>{"mar", "feb", "jan", "jan-twin", "none-1", "none-2"}));

  // Starts oldest first with the undated run in the middle, so each entry except january has to
  // move.
  std::vector<CLIRunSummary> three = {S("january", "2024-01-15T10:00:00Z"), S("undated", ""),
                                      S("march", "2024-03-15T10:00:00Z")};
  SortCLIRunSummariesNewestFirst(three);
  EXPECT_EQ(three[0].ID, "march");
  EXPECT_EQ(three[1].ID, "january");
  EXPECT_EQ(three[2].ID, "undated");
}

}  // namespace
}  // namespace lumetra::clijson

// The run management handlers of an in-process daemon over a temporary run
// store, and their conversions.
#include "quarv-engine/grpcserver/conversion/runconversion.h"

#include <gmock/gmock.h>
#include <google/protobuf/util/message_differencer.h>
#include <fstream>
#include <iterator>
#include <map>
#include <gtest/gtest.h>

#include "api/quarvproto/deterministic_testsupport.h"
#include "quarv-engine/cdf/metadata.h"
#include "quarv-engine/grpcserver/render_testsupport.h"
#include "quarv-engine/message/grpcmsg/grpcmsg.h"
#include "quarv-engine/testsupport/messagecheck.h"

namespace lumetra::grpcserver {
namespace {

using ::testing::HasSubstr;
using testsupport::CauseTextOf;
using testsupport::CodeOf;

// Drives the handlers through a client of the daemon, while runs_ and server_ give direct access
// to the store's files and to the server. The two helpers build the requests the tests repeat.
class RunHandlersTest : public testing::RenderDaemonTest {
 protected:
  ::quarv::RunDescription Describe(const run::RunID& id, std::vector<int> extras = {}) {
    ::quarv::GetRunDescriptionRequest req;
    req.mutable_id()->set_value(id.Value);
    for (int e : extras) req.add_extras_request_std(static_cast<::quarv::StandardRunDescriptionExtras>(e));
    auto r = Client().GetRunDescription(Context::Background(), req);
    EXPECT_TRUE(r.ok()) << errors::TextOf(r.error());
    // A failed call is recorded as a test failure and answered with an empty description, so the
    // caller's checks still run.
    return r.ok() ? *r : ::quarv::RunDescription{};
  }
  Result<::quarv::UpdateRunsResponse> Update(const std::vector<std::string>& ids, const ::quarv::RunUpdatePatch* patch) {
    ::quarv::UpdateRunsRequest req;
    for (const auto& id : ids) req.add_run_ids()->set_value(id);
    // A null patch leaves the field unset, which the handler treats differently from an invalid
    // one: it means no operations.
    if (patch) *req.mutable_patch() = *patch;
    return Client().UpdateRuns(Context::Background(), req);
  }
};

TEST_F(RunHandlersTest, ListingCarriesUnreadableRunsAsErrors) {
  // An empty store answers successfully with no runs, not with an error.
  auto empty = Client().ListRuns(Context::Background(), {});
  ASSERT_TRUE(empty.ok()) << errors::TextOf(empty.error());
  EXPECT_EQ(empty->runs_size(), 0);

  auto good = MakeRun();
  auto bad = MakeRun();
  // Listed (its metadata and manifest are sound) but not describable.
  std::ofstream(runs_->GetRunPath(bad) + "/" + cdf::kCategorizationFileName, std::ios::trunc) << "{not json";
  auto listing = Client().ListRuns(Context::Background(), {});
  ASSERT_TRUE(listing.ok()) << errors::TextOf(listing.error());
  ASSERT_EQ(listing->runs_size(), 2);
  // The entries are matched by ID, so the test does not depend on the order in which the two runs
  // are listed.
  for (const auto& r : listing->runs()) {
    if (r.id() == good.Value) {
      ASSERT_TRUE(r.has_description());
      EXPECT_EQ(r.description().metadata().name(), "run");
    } else {
      EXPECT_EQ(r.id(), bad.Value);
      ASSERT_TRUE(r.has_list_error());
      // rfind with position 0 tests for a prefix. The cause that follows the colon is left open.
      EXPECT_EQ(r.list_error().message().rfind("failed to list run with ID " + bad.Value + ": ", 0), 0u)
          << r.list_error().message();
    }
  }
}

// A run whose metadata holds bytes that are not UTF-8 fails alone: the
// others are listed, and the listing reaches the client whole.
TEST_F(RunHandlersTest, ARunWithTextThatIsNotUTF8FailsAlone) {
  auto good = MakeRun();
  // The run's name spelt as bytes that are no UTF-8, and as an escape of
  // half a surrogate pair.
  std::vector<run::RunID> bad;
  // The first name puts the bytes straight into the file. The second is plain ASCII in the file
  // and becomes a lone surrogate only when the JSON is decoded, so the two can fail at different
  // stages.
  for (const std::string name : {"\"r\xff\xfe\"", "\"r\\ud800\""}) {
    bad.push_back(MakeRun());
    const std::string metadata = runs_->GetRunPath(bad.back()) + "/" + cdf::kMetadataFileName;
    std::string text;
    {
      // The inner block closes the input stream before the same file is truncated and rewritten
      // below.
      std::ifstream in(metadata, std::ios::binary);
      text.assign(std::istreambuf_iterator<char>(in), {});
    }
    const size_t at = text.find("\"run\"");
    ASSERT_NE(at, std::string::npos) << text;
    // The five characters replaced are the name with its quotes, which is why the new names bring
    // their own.
    text.replace(at, 5, name);
    std::ofstream(metadata, std::ios::binary | std::ios::trunc) << text;
  }
  // Calls the server directly, once for the encoded and once for the typed listing, since each has
  // its own way of rejecting a run's text.
  for (bool encoded : {false, true}) {
    SCOPED_TRACE(encoded ? "served" : "typed");
    ::quarv::RunListing listing;
    Error err = encoded ? server_->ServeListRuns(Context::Background(), {}, &listing)
                        : server_->ListRuns(Context::Background(), {}, &listing);
    ASSERT_EQ(err, nullptr) << errors::TextOf(err);
    ::quarv::RunListing parsed;
    // Parsing a proto3 message fails on a string field that is not UTF-8, so one bad text would
    // cost the client the whole listing and not just one run.
    ASSERT_TRUE(parsed.ParseFromString(listing.SerializeAsString())) << "the client cannot read the listing";
  }
  auto listing = Client().ListRuns(Context::Background(), {});
  ASSERT_TRUE(listing.ok()) << errors::TextOf(listing.error());
  ASSERT_EQ(listing->runs_size(), 3);
  for (const auto& r : listing->runs()) {
    if (r.id() == good.Value) {
      EXPECT_TRUE(r.has_description());
    } else {
      ASSERT_TRUE(r.has_list_error()) << r.DebugString();
      EXPECT_THAT(r.list_error().message(), HasSubstr("failed to list run with ID " + r.id()));
    }
  }
}

TEST_F(RunHandlersTest, DescriptionSourcePathsAndExtras) {
  const std::string cpus = R"([{"core_number":0,"cluster_id":0,"midr":"m","name":"A"},
                                {"core_number":1,"cluster_id":0,"midr":"m","name":"A"}])";
  auto run = MakeRun("demo", testing::TargetInfoFiles(R"({"os_description":"d","kernel_version":"k"})", cpus));
  // The three steps from here cover the states of the file: missing gives no field, null paths
  // give a present but empty field, and a list gives its paths in order.
  EXPECT_FALSE(Describe(run).has_host_source_code_paths());
  const std::string file = runs_->GetRunPath(run) + "/source-code.json";
  std::ofstream(file, std::ios::trunc) << R"({"paths":null})";
  auto none = Describe(run);
  ASSERT_TRUE(none.has_host_source_code_paths());
  EXPECT_EQ(none.host_source_code_paths().paths_size(), 0);
  std::ofstream(file, std::ios::trunc) << R"({"paths":["/src","/inc"]})";
  auto two = Describe(run);
  ASSERT_EQ(two.host_source_code_paths().paths_size(), 2);
  EXPECT_EQ(two.host_source_code_paths().paths(1), "/inc");

  ::quarv::GetRunDescriptionRequest req;
  req.mutable_id()->set_value(run.Value);
  // 7 is cast into the enum although it has no name there, so the error has to quote the number.
  req.add_extras_request_std(static_cast<::quarv::StandardRunDescriptionExtras>(7));
  auto bad = Client().GetRunDescription(Context::Background(), req);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(CodeOf(bad.error()), "common.UNKNOWN_ERROR");
  EXPECT_EQ(CauseTextOf(bad.error()), "unrecognized extra request: 7");

  // Each request of the target information gives one extra of its own.
  auto extras = Describe(run, {::quarv::EXTRA_TARGET_INFO, ::quarv::EXTRA_TARGET_INFO});
  ASSERT_EQ(extras.extra_size(), 2);
  for (const auto& e : extras.extra()) {
    ASSERT_TRUE(e.has_value()) << e.DebugString();
    const auto& tables = e.value().extra();
    ASSERT_TRUE(tables.contains("target_info_cpus")) << e.DebugString();
    ASSERT_TRUE(tables.contains("target_info_os")) << e.DebugString();
    ASSERT_EQ(tables.at("target_info_cpus").chunk().rows_size(), 2);
    // The rows keep the order of the CPU list in the run's files: row 1 is the core with number 1.
    EXPECT_EQ(tables.at("target_info_cpus").chunk().rows(1).fields().at("core_number").number_value(), 1);
    EXPECT_EQ(tables.at("target_info_os").chunk().rows_size(), 1);
    EXPECT_EQ(e.value().errors_size(), 0);
  }
  // Both extras come from the same run and renderer, so they must be equal in full and not only in
  // their row counts.
  EXPECT_EQ(extras.extra(0).DebugString(), extras.extra(1).DebugString());
  // A run without target information answers with an error in its extra.
  auto bare = Describe(MakeRun(), {::quarv::EXTRA_TARGET_INFO});
  ASSERT_EQ(bare.extra_size(), 1);
  EXPECT_TRUE(bare.extra(0).has_error()) << bare.extra(0).DebugString();

  ::quarv::GetRunDescriptionRequest missing;
  // A run that does not exist fails the call, unlike an extra that cannot be produced.
  missing.mutable_id()->set_value("nope");
  auto gone = Client().GetRunDescription(Context::Background(), missing);
  ASSERT_FALSE(gone.ok());
}

TEST_F(RunHandlersTest, RenameDeleteAndBatchDeletion) {
  auto a = MakeRun();
  ::quarv::RunRenameRequest rename;
  rename.mutable_run_id()->set_value(a.Value);
  rename.set_new_name("renamed");
  auto renamed = Client().RenameRun(Context::Background(), rename);
  ASSERT_TRUE(renamed.ok()) << errors::TextOf(renamed.error());
  EXPECT_EQ(renamed->return_code(), ::quarv::SUCCESS);
  EXPECT_EQ(Describe(a).metadata().name(), "renamed");

  ::quarv::DeleteRunsRequest req;
  req.add_ids(a.Value);
  // One run of the batch exists and the other does not. The call must succeed, with the statuses
  // in request order and the error only on the second.
  req.add_ids("missing");
  auto batch = Client().DeleteRuns(Context::Background(), req);
  ASSERT_TRUE(batch.ok()) << errors::TextOf(batch.error());
  ASSERT_EQ(batch->statuses_size(), 2);
  EXPECT_EQ(batch->statuses(0).id(), a.Value);
  EXPECT_FALSE(batch->statuses(0).has_error());
  EXPECT_EQ(batch->statuses(1).id(), "missing");
  ASSERT_TRUE(batch->statuses(1).has_error());
  // A status carries its error as a message chain. It is turned back into an error here so that
  // its code can be compared.
  EXPECT_EQ(CodeOf(message::ReconstructFromChain(batch->statuses(1).error())), "engine.run.DOES_NOT_EXIST");

  ::quarv::RunId id;
  id.set_value(a.Value);
  // For a run already deleted, the single deletion fails as a call, where the batch above reports
  // the same code in a status.
  auto again = Client().DeleteRun(Context::Background(), id);
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(CodeOf(again.error()), "engine.run.DOES_NOT_EXIST");

  ::quarv::DeleteRunsRequest all;
  // The only run was deleted above, so this covers deleting everything from an empty store:
  // success with no statuses.
  all.set_delete_all(true);
  auto none = Client().DeleteRuns(Context::Background(), all);
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(none->statuses_size(), 0);
  auto b = MakeRun();
  auto c = MakeRun();
  auto both = Client().DeleteRuns(Context::Background(), all);
  ASSERT_TRUE(both.ok());
  // Deleting everything also reports one status for each run it removed, though the request named
  // none.
  EXPECT_EQ(both->statuses_size(), 2);
  EXPECT_EQ(Client().ListRuns(Context::Background(), {})->runs_size(), 0);
  (void)b;
  (void)c;
}

TEST_F(RunHandlersTest, UpdatesApplyThePatchInOrderToEveryRun) {
  auto a = MakeRun();
  auto b = MakeRun();
  ::quarv::RunUpdatePatch invalid;
  // The first operation is valid and the second is empty. The empty group checked below shows that
  // the patch is refused as a whole, without applying its first half.
  invalid.add_operations()->mutable_set_group()->set_value("g");
  invalid.add_operations();  // no operation
  auto refused = Update({a.Value}, &invalid);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(CodeOf(refused.error()), "engine.run.INVALID_UPDATE");
  EXPECT_EQ(Describe(a).metadata().group(), "");

  // An update without a patch still reports on each run: the existing one succeeds and the missing
  // one gets its error.
  auto nothing = Update({a.Value, "missing"}, nullptr);
  ASSERT_TRUE(nothing.ok()) << errors::TextOf(nothing.error());
  ASSERT_EQ(nothing->statuses_size(), 2);
  EXPECT_FALSE(nothing->statuses(0).has_error());
  EXPECT_EQ(CodeOf(message::ReconstructFromChain(nothing->statuses(1).error())), "engine.run.DOES_NOT_EXIST");

  ::quarv::RunUpdatePatch patch;
  // The surrounding spaces are trimmed before storing: "  nightly " is read back as "nightly".
  patch.add_operations()->mutable_set_group()->set_value("  nightly ");
  auto* tags = patch.add_operations()->mutable_add_tags()->mutable_value();
  tags->add_values("x");
  tags->add_values("y");
  // The order matters: adding x and y and then removing x leaves y. With the removal first, both
  // tags would remain.
  patch.add_operations()->mutable_remove_tags()->mutable_value()->add_values("x");
  auto applied = Update({a.Value, b.Value}, &patch);
  ASSERT_TRUE(applied.ok()) << errors::TextOf(applied.error());
  for (const auto& id : {a, b}) {
    auto md = Describe(id).metadata();
    EXPECT_EQ(md.group(), "nightly");
    EXPECT_EQ(std::vector<std::string>(md.tags().begin(), md.tags().end()), std::vector<std::string>{"y"});
  }
  ::quarv::RunUpdatePatch paths;
  // The paths set by an update are read back through the description, which takes them from the
  // run's source path file.
  paths.add_operations()->mutable_set_host_source_code_paths()->mutable_value()->add_paths("/src");
  ASSERT_TRUE(Update({a.Value}, &paths).ok());
  EXPECT_EQ(Describe(a).host_source_code_paths().paths(0), "/src");
}

TEST_F(RunHandlersTest, ExportThenImportAndARejectedArchive) {
  auto a = MakeRun();
  testsupport::TempDir out("run-export");
  ::quarv::RunExportRequest exp;
  exp.mutable_run_id()->set_value(a.Value);
  exp.set_target_directory(out.path());
  auto exported = Client().ExportRun(Context::Background(), exp);
  ASSERT_TRUE(exported.ok()) << errors::TextOf(exported.error());
  ASSERT_TRUE(exported->has_return_code());
  // The archive's name is the run's ID with ".zip", placed directly in the target directory.
  const std::string zip = out.Join(a.Value + ".zip");
  ASSERT_TRUE(std::filesystem::exists(zip));

  ::quarv::RunImportRequest imp;
  imp.set_external_run_path(zip);
  auto imported = Client().ImportRun(Context::Background(), imp);
  ASSERT_TRUE(imported.ok()) << errors::TextOf(imported.error());
  // The original run is still in the store, so the import must come in under a new ID instead of
  // replacing it. Its metadata, such as the name, is kept.
  EXPECT_NE(imported->new_id().value(), a.Value);
  EXPECT_EQ(Describe(run::RunID{imported->new_id().value()}).metadata().name(), "run");

  // The file exists but is no archive, so the import fails on its content and not on a missing
  // path.
  const std::string junk = out.Write("junk.zip", "not a zip");
  imp.set_external_run_path(junk);
  auto rejected = Client().ImportRun(Context::Background(), imp);
  ASSERT_FALSE(rejected.ok());
  bool logged = false;
  for (const auto& e : testing::ProcessLog().Entries()) {
    // The log entry is matched up to the path and the colon after it; the text of the cause is not
    // fixed by this test.
    logged |= e.message.rfind("Failed to importing run: " + junk + ": ", 0) == 0;
  }
  EXPECT_TRUE(logged);
}

TEST(RunHandlerConversions, StatusesNeedOneErrorPerRun) {
  // Two IDs with one error cannot be paired, so the conversion refuses them and names both
  // lengths.
  auto mismatch = DeleteRunsErrsToProto({"a", "b"}, {nullptr});
  ASSERT_FALSE(mismatch.ok());
  EXPECT_EQ(CauseTextOf(mismatch.error()),
            "length of errors slice doesn't match number of runs to delete; len(ids) = 2, len(errs) = 1");
  auto upd = UpdateRunsErrsToProto({"a"}, {});
  ASSERT_FALSE(upd.ok());
  EXPECT_THAT(CauseTextOf(upd.error()), HasSubstr("number of runs to update; len(ids) = 1, len(errs) = 0"));
  // A null error becomes a status without an error, and a real one keeps its code on the way
  // through the message.
  auto ok = UpdateRunsErrsToProto({"a", "b"}, {nullptr, message::New("engine.run.BUSY")});
  ASSERT_TRUE(ok.ok());
  EXPECT_FALSE(ok->statuses(0).has_error());
  EXPECT_EQ(CodeOf(message::ReconstructFromChain(ok->statuses(1).error())), "engine.run.BUSY");

  // No patch at all is valid and gives an update without operations.
  EXPECT_TRUE(RunUpdateFromProto(nullptr)->Operations.empty());
  ::quarv::RunUpdatePatch blank;
  // A group of spaces only is empty after trimming, and is refused instead of being stored as an
  // empty group.
  blank.add_operations()->mutable_set_group()->set_value("  ");
  auto bad_group = RunUpdateFromProto(&blank);
  ASSERT_FALSE(bad_group.ok());
  EXPECT_EQ(CodeOf(bad_group.error()), "engine.run.INVALID_GROUP");
}

}  // namespace
}  // namespace lumetra::grpcserver

namespace lumetra::grpcserver {
namespace {

// Listings answer unchanged runs with the message converted at an earlier
// listing; every change of a run, through the daemon or by another writer,
// is in the next listing, and each listed run is what GetRunDescription
// gives for it.
TEST_F(RunHandlersTest, ListingFollowsEveryChangeOfTheRuns) {
  // Run a has a number and a list among its parameters, so the later checks can see that nested
  // values survive both a repeated listing and a rename.
  auto a = MakeRun("demo", {}, "0.35.0", "success", nlohmann::json{{"duration", 5}, {"events", {"a", "b"}}});
  auto b = MakeRun();
  auto c = MakeRun();
  auto listed = [&]() {
    std::map<std::string, ::quarv::RunDescription> out;
    auto listing = Client().ListRuns(Context::Background(), {});
    EXPECT_TRUE(listing.ok()) << errors::TextOf(listing.error());
    // After a failed call the empty map is returned, and the size check at the caller then stops
    // the test.
    if (!listing.ok()) return out;
    for (const auto& r : listing->runs()) {
      EXPECT_TRUE(r.has_description()) << r.id();
      out[r.id()] = r.description();
    }
    return out;
  };
  auto expect_as_described = [&](const std::map<std::string, ::quarv::RunDescription>& got) {
    for (const auto& [id, desc] : got) {
      const std::string want = Describe(run::RunID{id}).metadata().SerializeAsString();
      // Maps are compared by content, not by their order on the wire.
      ::quarv::RunMetadata parsed;
      // A fatal assertion in a lambda leaves the lambda only; the test goes on after the call.
      ASSERT_TRUE(parsed.ParseFromString(want));
      EXPECT_EQ(desc.metadata().DebugString(), parsed.DebugString()) << id;
    }
  };
  auto first = listed();
  ASSERT_EQ(first.size(), 3u);
  expect_as_described(first);
  // Nothing changed since the first listing, so this one can be answered from kept messages and
  // still has to match the descriptions.
  auto again = listed();
  expect_as_described(again);
  EXPECT_EQ(again.at(a.Value).metadata().parameters().at("duration").number_value(), 5);

  // Through the daemon.
  ::quarv::RunRenameRequest rename;
  rename.mutable_run_id()->set_value(a.Value);
  rename.set_new_name("renamed");
  ASSERT_TRUE(Client().RenameRun(Context::Background(), rename).ok());
  ::quarv::RunUpdatePatch patch;
  patch.add_operations()->mutable_set_group()->set_value("nightly");
  ASSERT_TRUE(Update({b.Value}, &patch).ok());
  // By another writer: the metadata replaced beside the daemon.
  const std::string path = runs_->GetRunPath(c) + "/" + cdf::kMetadataFileName;
  std::string text;
  {
    std::ifstream in(path);
    text.assign(std::istreambuf_iterator<char>(in), {});
  }
  const auto at = text.find("\"run\"");
  ASSERT_NE(at, std::string::npos) << text;
  text.replace(at, 5, "\"elsewhere\"");
  // The new text is written beside the file and then renamed over it, so the daemon sees either
  // the old metadata or the new, not a file half written.
  std::ofstream(path + ".new", std::ios::trunc) << text;
  std::filesystem::rename(path + ".new", path);

  auto changed = listed();
  ASSERT_EQ(changed.size(), 3u);
  EXPECT_EQ(changed.at(a.Value).metadata().name(), "renamed");
  // The rename rewrites the metadata of a; its two events must still be there afterwards.
  EXPECT_EQ(changed.at(a.Value).metadata().parameters().at("events").list_value().values_size(), 2);
  EXPECT_EQ(changed.at(b.Value).metadata().group(), "nightly");
  EXPECT_EQ(changed.at(c.Value).metadata().name(), "elsewhere");
  expect_as_described(changed);

  // The request is built by a lambda called on the spot, which keeps the ID message inside the
  // expression.
  ASSERT_TRUE(Client().DeleteRun(Context::Background(), [&] {
    ::quarv::RunId id;
    id.set_value(b.Value);
    return id;
  }()).ok());
  auto left = listed();
  EXPECT_EQ(left.size(), 2u);
  // A kept message must not bring a deleted run back into the listing.
  EXPECT_EQ(left.count(b.Value), 0u);
  expect_as_described(left);
}

using quarvproto::testing::DeterministicBytes;

// What the service answers ListRuns with is the typed listing encoded: its
// bytes (map entries in key order) and, parsed back, its message, from
// converted runs kept or not, for an empty store, runs whose parameters and
// environment have several entries, a run listed with its error, and after
// a run changed.
TEST_F(RunHandlersTest, ServedListingIsTheTypedListingEncoded) {
  using google::protobuf::util::MessageDifferencer;
  // Takes a label for failure messages and the expected number of runs, entries listed with an
  // error included.
  auto check = [&](const std::string& state, int runs) {
    SCOPED_TRACE(state);
    // Served first while the store's change is not yet converted, then
    // typed, then served again from what the typed listing kept.
    ::quarv::RunListing cold, typed, warm;
    for (auto [out, encoded] : {std::pair{&cold, true}, {&typed, false}, {&warm, true}}) {
      Error err = encoded ? server_->ServeListRuns(Context::Background(), {}, out)
                          : server_->ListRuns(Context::Background(), {}, out);
      ASSERT_EQ(err, nullptr) << errors::TextOf(err);
    }
    ASSERT_EQ(typed.runs_size(), runs);
    const std::string want = DeterministicBytes(typed);
    for (const auto* served : {&cold, &warm}) {
      const std::string wire = served->SerializeAsString();
      // Compares the bytes, which is stricter than comparing messages: the order of map entries
      // counts here, while the parsed comparison below ignores it.
      EXPECT_EQ(wire, want);
      ::quarv::RunListing parsed;
      ASSERT_TRUE(parsed.ParseFromString(wire));
      EXPECT_TRUE(MessageDifferencer::Equals(parsed, typed)) << parsed.DebugString();
    }
    // The listing that reaches a client is compared too, so the whole way through the service is
    // covered and not just the two server methods.
    auto client = Client().ListRuns(Context::Background(), {});
    ASSERT_TRUE(client.ok()) << errors::TextOf(client.error());
    EXPECT_TRUE(MessageDifferencer::Equals(*client, typed)) << client->DebugString();
  };
  check("empty store", 0);

  MakeRun("demo", {}, "0.35.0", "success",
          nlohmann::json{{"duration", 5}, {"events", {"a", "b"}}, {"mode", "fast"}, {"flag", true}});
  // This run is put together by hand so that its metadata can carry an environment; the metadata
  // component has to be added to the builder before the run is created.
  auto builder = runs_->RunBuilder();
  ASSERT_TRUE(builder.ok());
  builder->AddComponent(cdf::ComponentType{cdf::kMetadataComponentName, cdf::kMetadataSchemaVersion},
                        cdf::kMetadataFileName);
  cdf::Metadata md;
  md.Name = "with env";
  md.WorkloadType = "Launch";
  md.Cmdline = "/bin/app --flag";
  // Several entries make the order within the map matter, and the empty value of Z checks that an
  // entry is not lost because its value is empty.
  md.Env = std::map<std::string, std::string>{{"PATH", "/usr/bin"}, {"LANG", "C"}, {"Z", ""}, {"A", "1"}};
  md.Parameters = nlohmann::json{{"b", 2}, {"a", 1}, {"c", "three"}};
  auto [with_env, err] = runs_->CreateRun(*builder, md);
  ASSERT_EQ(err, nullptr) << errors::TextOf(err);
  auto broken = MakeRun();
  // The broken categorisation file makes this run listable but not describable, so the encoded
  // listing has to carry an error entry as well.
  std::ofstream(runs_->GetRunPath(broken) + "/" + cdf::kCategorizationFileName, std::ios::trunc) << "{not json";
  check("runs with maps and a list error", 3);

  ::quarv::RunListing typed;
  Error listed = server_->ListRuns(Context::Background(), {}, &typed);
  ASSERT_EQ(listed, nullptr) << errors::TextOf(listed);
  int errors_listed = 0;
  // Each flag adds 0 or 1, so the sum is the number of runs listed with an error: just the broken
  // one.
  for (const auto& r : typed.runs()) errors_listed += r.has_list_error();
  EXPECT_EQ(errors_listed, 1);

  ::quarv::RunRenameRequest rename;
  rename.mutable_run_id()->set_value(with_env.Value);
  rename.set_new_name("renamed");
  ASSERT_TRUE(Client().RenameRun(Context::Background(), rename).ok());
  // After the rename one kept reply is out of date. The first served listing in check has to
  // convert that run again while the others may come from what was kept.
  check("after a rename", 3);
}

// A listing of a store that the run store looks at from several threads:
// every run once, in the store's order, each with its own fields, first
// converted and then from the converted messages kept, and a run changed
// in between shows.
TEST_F(RunHandlersTest, LargeListingGivesEachRunItsOwnDescriptionInOrder) {
  constexpr int kRuns = 700;
  // Maps each run's ID to its index of creation. The map is sorted by ID, and that is the order
  // the listing is compared with below.
  std::map<std::string, int> index_of;
  for (int i = 0; i < kRuns; ++i) {
    // The index is stored in the parameters and also decides the result: indices 0, 7, up to 693
    // are failures, 100 of the 700. A listing that mixes up two runs shows in these fields.
    index_of[MakeRun("demo", {}, "0.35.0", i % 7 == 0 ? "failure" : "success", nlohmann::json{{"index", i}}).Value] = i;
  }
  auto check = [&](const std::string& renamed) {
    auto listing = Client().ListRuns(Context::Background(), {});
    ASSERT_TRUE(listing.ok()) << errors::TextOf(listing.error());
    ASSERT_EQ(listing->runs_size(), kRuns);
    // Moves along with the listing. The size check above keeps it from running past the end, and a
    // wrong ID stops the check at the first difference.
    auto want = index_of.begin();
    for (const auto& r : listing->runs()) {
      ASSERT_EQ(r.id(), want->first);
      ASSERT_TRUE(r.has_description()) << r.id();
      const auto& md = r.description().metadata();
      EXPECT_EQ(md.parameters().at("index").number_value(), want->second) << r.id();
      EXPECT_EQ(md.run_result(), want->second % 7 == 0 ? "failure" : "success") << r.id();
      EXPECT_EQ(md.name(), r.id() == renamed ? "renamed" : "run") << r.id();
      // The full comparison needs a call for each run, so it is made for a sample: indices 0, 97,
      // 194 and so on up to 679, eight runs, and the renamed one.
      if (want->second % 97 == 0 || r.id() == renamed) {
        EXPECT_EQ(md.DebugString(), Describe(run::RunID{r.id()}).metadata().DebugString()) << r.id();
      }
      ++want;
    }
  };
  // No run has an empty ID, so all names are expected unchanged. The first call converts the runs
  // and the second can use what was kept.
  check("");
  check("");
  // Picks the run at position 350 in ID order, in the middle of the listing, so that runs before
  // and after the changed one are checked too.
  const std::string renamed = std::next(index_of.begin(), kRuns / 2)->first;
  ::quarv::RunRenameRequest rename;
  rename.mutable_run_id()->set_value(renamed);
  rename.set_new_name("renamed");
  ASSERT_TRUE(Client().RenameRun(Context::Background(), rename).ok());
  // One run has changed among 700: it must show its new name, and the other 699 must keep their
  // own fields and places.
  check(renamed);
}

}  // namespace
}  // namespace lumetra::grpcserver

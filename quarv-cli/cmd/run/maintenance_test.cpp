// `run delete` and `run update` over answers of a fake service: how per-run
// failures are printed and summed up.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>

#include "quarv-cli/cmd/run/internal.h"
#include "quarv-cli/cmd/run/nodaemon_testsupport.h"
#include "quarv-cli/configstore/configstore.h"
#include "quarv-cli/serverconfig/serverconfig.h"
#include "quarv-cli/service/clijson/clijson.h"
#include "quarv-engine/message/grpcmsg/grpcmsg.h"

namespace lumetra::runcmd {
namespace {

using ::testing::HasSubstr;

using testing::NoDaemon;

// Runs deleteRuns and updateRun against in-memory fakes and checks the returned message code, its
// metadata and the text or JSON written to the stream. Statuses turns pairs of run id and error
// code into a canned answer, a fake hands that answer back and keeps the last request, and
// NoDaemon stands in for the connection. The "json" setting lives in the global config store, so
// the fixture resets that store around each test, and JSON(true) holds until the test that set it
// ends.
template <typename Response>
Response Statuses(const std::vector<std::pair<std::string, const char*>>& runs) {
  Response r;
  for (const auto& [id, code] : runs) {
    auto* s = r.add_statuses();
    s->set_id(id);
    // A null code leaves the error field unset, which is how a status reports success.
    if (code) *s->mutable_error() = *message::BuildErrorChain(Error(message::New(code)));
  }
  return r;
}

// Gives back the preset answer whatever ids are asked for, so a test can let the answer differ
// from the request.
class FakeDeleter final : public service::run::Deleter {
 public:
  Result<::quarv::DeleteRunsResponse> DeleteRuns(const quarvproto::QuarvClient&,
                                                 const ::quarv::DeleteRunsRequest& req) override {
    last = req;
    return answer;
  }
  ::quarv::DeleteRunsResponse answer;
  ::quarv::DeleteRunsRequest last;
};

// The call counter shows whether the service was reached at all, which `last` alone can't tell
// from an empty request.
class FakeUpdater final : public service::run::Updater {
 public:
  Result<::quarv::UpdateRunsResponse> UpdateRuns(const quarvproto::QuarvClient&,
                                                 const ::quarv::UpdateRunsRequest& req) override {
    ++calls;
    last = req;
    return answer;
  }
  ::quarv::UpdateRunsResponse answer;
  ::quarv::UpdateRunsRequest last;
  int calls = 0;
};

class RunMaintenance : public ::testing::Test {
 protected:
  // Reset comes first, so the defaults are registered on a store that holds nothing from an
  // earlier test.
  void SetUp() override {
    configstore::Global().Reset();
    serverconfig::RegisterDefaults(configstore::Global());
  }
  void TearDown() override { configstore::Global().Reset(); }
  void JSON(bool on) { configstore::Global().SetDefault("json", on); }
  NoDaemon connector_;
};

// An error that isn't a message gives "", so a comparison with a code fails instead of
// dereferencing null.
std::string CodeOf(const Error& err) {
  auto m = message::IsMessage(err);
  return m ? m->Code() : "";
}

TEST_F(RunMaintenance, DeletionSummaries) {
  struct Case {
    std::vector<std::pair<std::string, const char*>> runs;
    std::string code;
    std::map<std::string, std::string> metadata;
  };
  const char* gone = "engine.run.DOES_NOT_EXIST";
  // The code depends on how many runs succeeded beside the failures: two successes give the plural
  // code, one the single code, none the no-successes code. A lone failed run gets no summary; its
  // own error code comes back.
  std::vector<Case> cases = {
      {{{"a", nullptr}, {"b", gone}, {"c", nullptr}},
       "cli.cmd.run.delete.DELETION_FAILED_PLURAL_SUCCESSES",
       {{"numToDelete", "3"}, {"numFailures", "1"}, {"numSuccesses", "2"}}},
      {{{"a", nullptr}, {"b", gone}}, "cli.cmd.run.delete.DELETION_FAILED_SINGLE_SUCCESS",
       {{"numToDelete", "2"}, {"numFailures", "1"}}},
      {{{"a", gone}, {"b", gone}}, "cli.cmd.run.delete.DELETION_FAILED_NO_SUCCESSES", {{"numToDelete", "2"}}},
      {{{"a", gone}}, gone, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    FakeDeleter deleter;
    deleter.answer = Statuses<::quarv::DeleteRunsResponse>(c.runs);
    std::ostringstream out;
    // The request names a, b and c in each case, but the fake answers with c.runs. The second case
    // expects numToDelete "2", so the counts come from the returned statuses and not from the ids
    // passed in.
    Error err = deleteRuns(connector_, deleter, {"a", "b", "c"}, false, out);
    EXPECT_EQ(CodeOf(err), c.code);
    // at() throws when a key is absent, which fails the test; extra metadata keys go unnoticed.
    for (const auto& [k, v] : c.metadata) EXPECT_EQ(message::IsMessage(err)->GetMetadata().at(k), v) << k;
    // Run b fails in each case with several runs, so its block must be there, and the output
    // closes with a blank line. With a single run the returned error says it all and nothing is
    // printed.
    if (c.runs.size() > 1) {
      EXPECT_THAT(out.str(), HasSubstr("b:\n  [Error]: "));
      EXPECT_TRUE(out.str().ends_with("\n\n")) << out.str();
    } else {
      EXPECT_EQ(out.str(), "");
    }
  }

  // All deleted: nothing printed; with JSON the statuses.
  FakeDeleter fine;
  fine.answer = Statuses<::quarv::DeleteRunsResponse>({{"a", nullptr}});
  std::ostringstream quiet;
  EXPECT_EQ(deleteRuns(connector_, fine, {"a"}, false, quiet), nullptr);
  EXPECT_EQ(quiet.str(), "");
  JSON(true);
  std::ostringstream json;
  EXPECT_EQ(deleteRuns(connector_, fine, {"a"}, false, json), nullptr);
  // A deleted run still carries an explicit null error in the JSON.
  EXPECT_EQ(nlohmann::json::parse(json.str())["data"], nlohmann::json::parse(R"({"statuses":[{"id":"a","error":null}]})"));

  // Failures with JSON: one envelope with code -1 that holds them, and the
  // command ends with the printing's result.
  FakeDeleter partly;
  partly.answer = Statuses<::quarv::DeleteRunsResponse>({{"a", nullptr}, {"b", gone}});
  std::ostringstream env;
  Error err = deleteRuns(connector_, partly, {"a", "b"}, false, env);
  EXPECT_EQ(err, nullptr) << errors::TextOf(err);
  auto j = nlohmann::json::parse(env.str());
  EXPECT_EQ(j["code"], "-1");
  EXPECT_EQ(j["error"]["message_code"], "cli.cmd.run.delete.DELETION_FAILED_SINGLE_SUCCESS");
  // Both ids travel in one request, and delete_all is false for a call that names its runs.
  EXPECT_EQ(partly.last.ids_size(), 2);
  EXPECT_FALSE(partly.last.delete_all());
  FakeDeleter unknown;
  unknown.answer = Statuses<::quarv::DeleteRunsResponse>({{"nope", gone}});
  std::ostringstream one;
  err = deleteRuns(connector_, unknown, {"nope"}, false, one);
  EXPECT_EQ(err, nullptr) << errors::TextOf(err);
  j = nlohmann::json::parse(one.str());
  EXPECT_EQ(j["code"], "-1");
  // As in text mode, a lone failure keeps its own code instead of a summary code, and its status
  // is still listed under data.
  EXPECT_EQ(j["error"]["message_code"], gone);
  EXPECT_EQ(j["data"]["statuses"][0]["id"], "nope");
}

TEST_F(RunMaintenance, UpdateSendsTheSourcePathsOnlyWhenGiven) {
  FakeUpdater updater;
  updater.answer = Statuses<::quarv::UpdateRunsResponse>({{"r", nullptr}});
  std::ostringstream out;
  // Without a source value there is nothing to change, so the call succeeds before it connects or
  // sends a request.
  EXPECT_EQ(updateRun(connector_, updater, "r", std::nullopt, out), nullptr);
  EXPECT_EQ(updater.calls, 0);
  EXPECT_EQ(connector_.connects, 0);
  EXPECT_EQ(out.str(), "");

  // An empty string differs from nullopt: it sends a set operation with an empty path list. Colons
  // separate paths and empty pieces are dropped, so ":/src::/inc:" becomes /src and /inc.
  for (const auto& [source, want] : std::vector<std::pair<std::string, std::vector<std::string>>>{
           {"", {}}, {":/src::/inc:", {"/src", "/inc"}}, {"/a", {"/a"}}}) {
    ASSERT_EQ(updateRun(connector_, updater, "r", source, out), nullptr);
    const auto& op = updater.last.patch().operations(0);
    ASSERT_TRUE(op.has_set_host_source_code_paths()) << source;
    const auto& paths = op.set_host_source_code_paths().value().paths();
    EXPECT_EQ(std::vector<std::string>(paths.begin(), paths.end()), want) << source;
    EXPECT_EQ(updater.last.run_ids(0).value(), "r");
  }

  // Two statuses come back although only r is requested, and numToUpdate is "2", so the count is
  // again taken from the answer.
  updater.answer = Statuses<::quarv::UpdateRunsResponse>({{"r", "engine.run.BUSY"}, {"s", "engine.run.BUSY"}});
  std::ostringstream two;
  Error err = updateRun(connector_, updater, "r", std::string("/x"), two);
  EXPECT_EQ(CodeOf(err), "cli.cmd.run.update.UPDATE_FAILED_MULTIPLE_RUNS");
  EXPECT_EQ(message::IsMessage(err)->GetMetadata().at("numToUpdate"), "2");
  EXPECT_THAT(two.str(), HasSubstr("r:\n  [Error]: "));

  JSON(true);
  std::ostringstream none;
  EXPECT_EQ(updateRun(connector_, updater, "r", std::nullopt, none), nullptr);
  // With JSON on, an update with nothing to change still writes an envelope, with an empty object
  // as data, where text mode writes nothing.
  EXPECT_EQ(nlohmann::json::parse(none.str())["data"], nlohmann::json::object());
}

}  // namespace
}  // namespace lumetra::runcmd

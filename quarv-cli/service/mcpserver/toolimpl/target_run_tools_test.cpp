// The target and run tools over a protocol session, with a fake engine
// behind a real gRPC connection standing in for answers this host cannot
// give: Android devices, many processes, odd preparation results and
// streams that end early.

#include "quarv-cli/service/mcpserver/toolimpl/target_run_tools.h"

#include <algorithm>

#include <gmock/gmock.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>

#include "quarv-cli/service/mcpserver/protocol/jsonschema.h"
#include "quarv-cli/service/mcpserver/protocol/session_test_support.h"
#include "quarv-cli/service/mcpserver/toolimpl/engine_test_support.h"
#include "quarv-engine/message/grpcmsg/grpcmsg.h"
#include "quarv-engine/message/message.h"
#include "quarv-engine/testsupport/testsupport.h"

namespace lumetra::mcpserver::toolimpl {
namespace {

using ::testing::HasSubstr;
using mcpproto::testsession::Session;

// Stands in for the engine: an RPC handler notes its name, then answers from a canned field that
// the test filled beforehand. The mutex guards `calls` alone, so the canned answers and the
// `last_` requests must be set or read between tool calls, when no RPC is running.
class FakeEngine final : public quarvproto::UnimplementedQuarvServer {
 public:
  std::mutex mu;
  // NO_ACTION lets a tool carry on past preparation. Tests overwrite it with DEPLOY or with a
  // number outside the enum to stop the tool there.
  quarv::TargetPrepareResult prepare = quarv::NO_ACTION;
  quarv::ListAndroidPackagesResponse packages;
  quarv::TargetInfoResponse info;
  quarv::RecipeNameListing recipes;
  quarv::RecipeValidateParametersResponse validation;
  // Sent in order, after which `stream_error` becomes the final status. An empty vector with a
  // null error gives a stream that ends normally without a single message.
  std::vector<quarv::RecipeResponse> stream;
  Error stream_error;
  quarv::RunListing runs;
  Error runs_error;
  Error update_error;
  quarv::UpdateRunsResponse update;
  // While unset, the export response keeps its default return code. Setting it yields an error
  // code inside an RPC that itself succeeds, a case the tool has to notice by reading the
  // response.
  std::optional<quarv::StatusCode> export_code;
  // What the tools sent.
  std::vector<std::string> calls;
  // Overwritten by the next RPC of its kind, so a test has to look at it before it makes another
  // such call.
  quarv::RecipeCommand last_command;
  quarv::UpdateRunsRequest last_update;
  quarv::RunExportRequest last_export;

  // Handlers run on gRPC server threads while the test thread empties the list through Calls(),
  // hence the lock on both sides.
  void Note(const std::string& call) {
    std::lock_guard<std::mutex> lock(mu);
    calls.push_back(call);
  }
  Error TargetPrepare(const Context&, const quarv::TargetPrepareRequest& req, quarv::TargetPrepareResponse* resp) override {
    Note("TargetPrepare");
    // Holds for whichever tool triggers the preparation. A mismatch is recorded as a test failure,
    // but the RPC still answers, so the tool's own result can be checked too.
    EXPECT_EQ(req.deployment_type(), quarv::AUTO);
    resp->set_result(prepare);
    return nullptr;
  }
  Error ListAndroidPackages(const Context&, const quarv::ListAndroidPackagesRequest&,
                            quarv::ListAndroidPackagesResponse* resp) override {
    Note("ListAndroidPackages");
    *resp = packages;
    return nullptr;
  }
  Error TargetInfoCollector(const Context&, const quarv::TargetInfoRequest& req, quarv::TargetInfoResponse* resp) override {
    Note("TargetInfoCollector");
    // Comparing the whole list means that an additional collector fails the test just as a missing
    // one does.
    EXPECT_EQ(std::vector<std::string>(req.collectors().begin(), req.collectors().end()),
              std::vector<std::string>{"cr-collect-target-pids"});
    *resp = info;
    return nullptr;
  }
  Error ListRecipes(const Context&, const google::protobuf::Empty&, quarv::RecipeNameListing* resp) override {
    Note("ListRecipes");
    *resp = recipes;
    return nullptr;
  }
  Error RecipeValidateParameters(const Context&, const quarv::RecipeValidateParametersRequest&,
                                 quarv::RecipeValidateParametersResponse* resp) override {
    Note("RecipeValidateParameters");
    *resp = validation;
    return nullptr;
  }
  Error RecipeIssueCommand(const quarv::RecipeCommand& req, quarvproto::RecipeIssueCommandServer& out) override {
    Note("RecipeIssueCommand");
    last_command = req;
    for (const auto& m : stream) {
      // A failed Send ends the handler at once with that error, and the remaining messages are
      // dropped.
      if (Error err = out.Send(m)) return err;
    }
    return stream_error;
  }
  Error ListRuns(const Context&, const google::protobuf::Empty&, quarv::RunListing* resp) override {
    Note("ListRuns");
    if (runs_error) return runs_error;
    *resp = runs;
    return nullptr;
  }
  Error UpdateRuns(const Context&, const quarv::UpdateRunsRequest& req, quarv::UpdateRunsResponse* resp) override {
    Note("UpdateRuns");
    // The request is saved before the error is considered, so what the tool sent can be inspected
    // even when the engine refuses it.
    last_update = req;
    if (update_error) return update_error;
    *resp = update;
    return nullptr;
  }
  Error ExportRun(const Context&, const quarv::RunExportRequest& req, quarv::RunExportResponse* resp) override {
    Note("ExportRun");
    last_export = req;
    if (export_code) resp->set_return_code(*export_code);
    return nullptr;
  }
};

// Registers the six tools on one server whose engine is the fake. GoogleTest builds a new fixture
// for each test, so canned answers, noted calls and request ids start afresh, but within one test
// a canned answer stays in force until it is changed.
class TargetRunTools : public ::testing::Test {
 protected:
  void SetUp() override {
    // One recipe has a name and the other has just a path. The second is there to show that an
    // entry without a name cannot be run through its path.
    fake_->recipes.add_recipe_names()->set_name("plain");
    fake_->recipes.add_recipe_names()->set_path("/r/broken.js");
    for (const Tool* t : std::initializer_list<const Tool*>{&list_runs_, &update_runs_, &export_run_, &search_procs_,
                                                           &run_recipe_, &search_android_}) {
      // A fatal failure in SetUp makes GoogleTest skip the test body, so no test runs against a
      // half-registered server.
      ASSERT_EQ(t->Register(server_, engine_.deps()), nullptr);
    }
  }
  // Returns the result member of the reply. A tool's own failure arrives inside that result with
  // isError set, whereas a protocol error has no result and is reported here with the full reply.
  Json Call(Session& s, const std::string& tool, const Json& args) {
    Json r = s.Request(++id_, "tools/call", Json{{"name", tool}, {"arguments", args}});
    EXPECT_TRUE(r.contains("result")) << r.dump();
    return r["result"];
  }
  // Hands over the noted calls and empties the list, so an assertion sees what happened since the
  // previous Calls(). Some tests call it just to discard the calls of earlier steps.
  std::vector<std::string> Calls() {
    std::lock_guard<std::mutex> lock(fake_->mu);
    auto c = fake_->calls;
    fake_->calls.clear();
    return c;
  }

  // Must be declared before `engine_`, whose initializer uses it: members are constructed in
  // declaration order.
  std::shared_ptr<FakeEngine> fake_ = std::make_shared<FakeEngine>();
  // `here` is local and also the default, which an empty target name resolves to. `pw` has a
  // password on its single hop, while `pwjump` has one on the first hop and a key on the last, so
  // a check of the final hop alone would miss it.
  testing::FakeEngineConnection engine_{fake_, R"({"default":"here","targets":{"here":{"type":"local","value":{}},
      "phone":{"type":"android","value":{"serial_number":"SER1"}},
      "pw":{"type":"ssh","value":{"jumps":[{"host":"board","port":22,"username":"root",
        "authentication_method":"password","host_key_policy":"strict"}]}},
      "pwjump":{"type":"ssh","value":{"jumps":[{"host":"gw","port":22,"username":"hop",
        "authentication_method":"password","host_key_policy":"strict"},{"host":"board","port":22,"username":"root",
        "authentication_method":"key","private_key_filename":"/k/id","host_key_policy":"strict"}]}}}})"};
  mcpproto::Server server_{{"s", "1"}, {}};
  ListRunsTool list_runs_;
  UpdateRunsTool update_runs_;
  ExportRunTool export_run_;
  SearchTargetProcessesTool search_procs_;
  RunRecipeTool run_recipe_;
  SearchAndroidPackagesTool search_android_;
  int id_ = 0;
};

// The map entry is created on first use, so repeated calls append to the same process list. The
// returned pointer belongs to `info` and is no longer valid after Clear().
quarv::TargetInfoPIDs* AddProcess(quarv::TargetInfoResponse& info, uint32_t pid, const std::string& name,
                                  const std::string& cmdline) {
  auto* p = info.mutable_info()->operator[]("cr-collect-target-pids").mutable_pids()->add_process();
  p->set_pid(pid);
  p->set_name(name);
  p->set_username("u");
  p->set_command_line(cmdline);
  return p;
}

TEST(LowerUnicode, FoldsEveryScriptAndKeepsBytesThatAreNotUTF8) {
  // The last sigma of the Greek word becomes σ and not the word-final ς, because a code point is
  // mapped without regard to its neighbours.
  EXPECT_EQ(lowerUnicode("ÄÖÜ Straße ΣΑΣ Ж ABC"), "äöü straße σασ ж abc");
  // Latin Extended, Armenian, Georgian and a letter outside the basic plane.
  EXPECT_EQ(lowerUnicode("ẞ Ǆ Ա Ა 𐐀"), "ß ǆ ա ა 𐐨");
  // The literal is split because a hex escape takes as many hex digits as follow, and B is one.
  // The stray byte 0xff is kept while the letter after it is still folded.
  EXPECT_EQ(lowerUnicode("a\xff" "B"), "a\xff" "b");
  // A two-byte lead with nothing after it: the text ends in the middle of a character, and the
  // byte is copied as it stands.
  EXPECT_EQ(lowerUnicode("\xc3"), "\xc3");
}

TEST_F(TargetRunTools, ProcessSearchKeepsTheLowestThousandPIDsAndMatchesCaseAcrossScripts) {
  // Added from 1200 down to 1, so cutting in arrival order would keep 1200 to 201. Getting 1 to
  // 1000 back proves that sorting comes before the cut, and the total of 1200 that matches are
  // counted before it.
  for (uint32_t pid = 1200; pid >= 1; --pid) AddProcess(fake_->info, pid, "worker", "/bin/worker --id");
  Session s(server_);
  s.Initialize();
  Json r = Call(s, "search_target_processes", {{"target", "here"}});
  EXPECT_FALSE(r.contains("isError"));
  const Json& o = r["structuredContent"];
  EXPECT_EQ(o["total_matches"], 1200);
  EXPECT_EQ(o["results_truncated"], true);
  ASSERT_EQ(o["processes"].size(), 1000u);
  EXPECT_EQ(o["processes"][0]["pid"], 1);
  EXPECT_EQ(o["processes"][999]["pid"], 1000);
  EXPECT_EQ(Calls(), (std::vector<std::string>{"TargetPrepare", "TargetInfoCollector"}));

  fake_->info.Clear();
  AddProcess(fake_->info, 30, "Äpfel", "");
  AddProcess(fake_->info, 20, "x", "/opt/äpfel/run");
  AddProcess(fake_->info, 10, "other", "/bin/other");
  // With no field set, the pid reads as 0 and the name and command line as empty text. Such a
  // process turns up for the empty filter, first in the list, and for none of the other filters
  // below.
  auto* bare = fake_->info.mutable_info()->operator[]("cr-collect-target-pids").mutable_pids()->add_process();
  (void)bare;  // nothing reported at all
  struct Case {
    std::string contains;
    std::vector<int> pids;
  };
  // `Ä` is folded to `ä` and finds pid 30 by its name and pid 20 by its command line. They come
  // back as 20, 30 although they were added the other way round. `ÄPFEL/RUN` fits just the path of
  // pid 20.
  for (const Case& c : {Case{"ä", {20, 30}}, Case{"Ä", {20, 30}}, Case{"ÄPFEL/RUN", {20}}, Case{"", {0, 10, 20, 30}},
                        Case{"zzz", {}}}) {
    Json res = Call(s, "search_target_processes", {{"target", "here"}, {"contains", c.contains}});
    std::vector<int> pids;
    for (const auto& p : res["structuredContent"]["processes"]) pids.push_back(p["pid"]);
    EXPECT_EQ(pids, c.pids) << c.contains;
    EXPECT_EQ(res["structuredContent"]["total_matches"], c.pids.size());
    EXPECT_EQ(res["structuredContent"]["results_truncated"], false);
  }
}

TEST_F(TargetRunTools, AndroidPackagesMatchByActivityAndFailuresComeWithEmptyResults) {
  // Passing nullopt leaves the debuggable field unset, which differs from an explicit false on the
  // wire but must look the same in the output.
  auto add = [&](const std::string& name, std::vector<std::string> activities, std::optional<bool> debuggable) {
    auto* p = fake_->packages.add_packages();
    p->set_name(name);
    for (const auto& a : activities) p->add_activities()->set_name(a);
    if (debuggable) p->set_debuggable(*debuggable);
  };
  add("org.zeta", {"org.zeta.Main", "org.zeta.Ärger"}, true);
  add("com.alpha", {}, std::nullopt);
  add("net.beta", {"net.beta.Z", "net.beta.A"}, false);
  Session s(server_);
  s.Initialize();

  Json all = Call(s, "search_android_packages", {{"target", "phone"}});
  EXPECT_FALSE(all.contains("isError")) << all.dump();
  // Packages are sorted by name, and so are the activities in a package: net.beta was given Z
  // before A and returns A first. An unset debuggable flag is reported as false.
  EXPECT_EQ(all["structuredContent"], Json::parse(R"({"packages":[
      {"package_name":"com.alpha","activities":[],"debuggable":false},
      {"package_name":"net.beta","activities":["net.beta.A","net.beta.Z"],"debuggable":false},
      {"package_name":"org.zeta","activities":["org.zeta.Main","org.zeta.Ärger"],"debuggable":true}],
      "total_matches":3,"results_truncated":false})"));
  // The filter matches one activity of org.zeta once both sides are folded. The package is then
  // returned with both of its activities, not just the one that matched.
  Json by_activity = Call(s, "search_android_packages", {{"target", "phone"}, {"contains", "äRGER"}});
  ASSERT_EQ(by_activity["structuredContent"]["packages"].size(), 1u);
  EXPECT_EQ(by_activity["structuredContent"]["packages"][0]["activities"].size(), 2u);
  Calls();

  Json local = Call(s, "search_android_packages", {{"target", "here"}});
  EXPECT_EQ(local["structuredContent"]["error"]["message_code"],
            "engine.grpcserver.api_quarv.LIST_ANDROID_PACKAGES_TARGET_NOT_ANDROID");
  // The kind of target is checked before anything is sent, so not even TargetPrepare is noted for
  // a local target.
  EXPECT_EQ(Calls(), std::vector<std::string>{});

  struct Prep {
    quarv::TargetPrepareResult result;
    std::string tool, args_target, message;
  };
  // The same DEPLOY answer gives a different text per tool, since the wording is the caller's. The
  // value 7 has no name in the enum, so the message falls back to the number.
  for (const Prep& p : {Prep{quarv::DEPLOY, "search_android_packages", "phone",
                             "the package search cannot continue because automatic target preparation failed to "
                             "deploy all mandatory tools"},
                        Prep{quarv::DEPLOY, "search_target_processes", "here",
                             "the process search cannot continue because automatic target preparation failed to "
                             "deploy all mandatory tools"},
                        Prep{static_cast<quarv::TargetPrepareResult>(7), "search_target_processes", "here",
                             "target preparation returned an unexpected result: 7"}}) {
    fake_->prepare = p.result;
    Json r = Call(s, p.tool, {{"target", p.args_target}});
    EXPECT_TRUE(r["isError"].get<bool>());
    const Json& o = r["structuredContent"];
    EXPECT_EQ(o["error"]["message"], p.message);
    EXPECT_EQ(o["total_matches"], 0);
    EXPECT_EQ(o["results_truncated"], false);
    // The two tools differ in the name of their list. Whichever is present must be an empty array,
    // so a failed search keeps the shape of a successful one.
    EXPECT_EQ(o.contains("packages") ? o["packages"] : o["processes"], Json::array());
  }
}

TEST_F(TargetRunTools, RunRecipeSendsWhatTheCallAsksAndReportsEveryEndOfTheStream) {
  Session s(server_);
  s.Initialize();
  const Json launch = {{"command", "/bin/true"}, {"env", {{"SECRET", "v"}}}};

  // Ends after the run id, before a finish.
  quarv::RecipeResponse started;
  started.mutable_id()->set_value("r1");
  started.mutable_recipe_start();
  fake_->stream = {started};
  // An empty target selects the default. The command then carries the empty name unchanged,
  // together with the resolved local configuration.
  Json r = Call(s, "run_recipe", {{"recipe", "plain"}, {"target", ""}, {"launch", launch}});
  EXPECT_TRUE(r["isError"].get<bool>());
  EXPECT_EQ(r["structuredContent"]["run_id"], "r1");
  // `error` stands for a run whose outcome never arrived. A run that finished with an error code
  // is reported as `failed` further down.
  EXPECT_EQ(r["structuredContent"]["run_status"], "error");
  EXPECT_EQ(r["structuredContent"]["target_status"], "NO_ACTION");
  EXPECT_EQ(r["structuredContent"]["error"]["message"],
            "recipe run started but the engine stream ended before reporting a result");
  // The recipe is looked up before the target is prepared. No validation request appears because
  // the call gave no parameters.
  EXPECT_EQ(Calls(), (std::vector<std::string>{"ListRecipes", "TargetPrepare", "RecipeIssueCommand"}));
  // Refers into `last_command`, which the next run overwrites, so these checks have to come before
  // the next call.
  const auto& start = fake_->last_command.start_command();
  EXPECT_EQ(start.target_name(), "");
  EXPECT_TRUE(start.target().has_local_config());
  // The default for a call that names no timeout. An explicit 0 is not replaced by it, as the next
  // call shows.
  EXPECT_EQ(start.timeout(), 10u);
  EXPECT_EQ(start.deployment_type(), quarv::AUTO);
  EXPECT_EQ(start.workload().launch_workload().environment().at("SECRET"), "v");
  EXPECT_TRUE(start.parameters().empty());

  // Nothing at all; then a finish with and without an error.
  fake_->stream = {};
  r = Call(s, "run_recipe", {{"recipe", "plain"}, {"target", "here"}, {"timeout", 0}, {"parameters", Json::object()},
                             {"system", Json::object()}});
  EXPECT_EQ(r["structuredContent"]["error"]["message"], "recipe run ended without a result");
  // No message carried an id, so the key is left out and not sent as empty text. The error message
  // also differs from that of a run known to have started.
  EXPECT_FALSE(r["structuredContent"].contains("run_id"));
  EXPECT_EQ(fake_->last_command.start_command().timeout(), 0u);
  EXPECT_TRUE(fake_->last_command.start_command().workload().has_system_wide_workload());
  // An empty parameters object counts as no parameters, so validation is skipped here as well.
  EXPECT_EQ(Calls(), (std::vector<std::string>{"ListRecipes", "TargetPrepare", "RecipeIssueCommand"}));

  quarv::RecipeResponse finish;
  finish.mutable_id()->set_value("r2");
  finish.mutable_recipe_finish()->set_return_code(quarv::ERROR);
  // The start message has id r1 and the finish message r2. The result reports r2, so a later id
  // replaces an earlier one.
  fake_->stream = {started, finish};
  r = Call(s, "run_recipe", {{"recipe", "plain"}, {"target", "here"}, {"attach_to_pid", {{"pid", 42}}}});
  EXPECT_EQ(r["structuredContent"]["run_status"], "failed");
  EXPECT_EQ(r["structuredContent"]["run_id"], "r2");
  EXPECT_EQ(r["structuredContent"]["error"]["message"], "recipe run failed");
  EXPECT_EQ(fake_->last_command.start_command().workload().attach_workload().pid(), 42);

  finish.mutable_recipe_finish()->set_return_code(quarv::SUCCESS);
  // The vector holds copies, so changing `finish` does not alter the stream set before and it has
  // to be assigned again.
  fake_->stream = {started, finish};
  r = Call(s, "run_recipe", {{"recipe", "plain"}, {"target", "here"}, {"run_name", "n"}, {"group_name", "g"},
                             {"android_launch", {{"package_name", "p"}, {"activity_name", "a"}}}});
  // A successful result has no isError key at all, so the test looks for the key and not for a
  // false value.
  EXPECT_FALSE(r.contains("isError"));
  EXPECT_EQ(r["structuredContent"], Json::parse(R"({"run_id":"r2","run_status":"completed","target_status":"NO_ACTION"})"));
  EXPECT_EQ(fake_->last_command.start_command().run_name(), "n");
  EXPECT_EQ(fake_->last_command.start_command().workload().android_launch_workload().activity_name(), "a");
  Calls();

  // Parameters are validated first; reported problems stop the call.
  auto* bad = fake_->validation.add_messages();
  // This problem carries an engine message, which is quoted after the parameter id. The second has
  // an id alone and gets the general text `invalid parameter value`. Both end up in one error,
  // separated by a semicolon.
  bad->set_parameter_id("mode");
  *bad->mutable_message() = *message::BuildErrorChain(
      message::WithMetadata(message::New("engine.recipe.DOES_NOT_EXIST"), {{"recipe", "x"}}));
  fake_->validation.add_messages()->set_parameter_id("other");
  r = Call(s, "run_recipe", {{"recipe", "plain"}, {"target", "here"}, {"parameters", {{"mode", {1, "a", nullptr}}}},
                             {"launch", launch}});
  EXPECT_EQ(r["structuredContent"]["target_status"], "NO_ACTION");
  EXPECT_THAT(r["structuredContent"]["error"]["message"].get<std::string>(),
              ::testing::AllOf(HasSubstr("recipe parameter validation failed: \"mode\": The `x` recipe does not exist"),
                               HasSubstr("; \"other\": invalid parameter value")));
  // RecipeIssueCommand is absent: a run is not started once validation has reported a problem.
  EXPECT_EQ(Calls(), (std::vector<std::string>{"ListRecipes", "TargetPrepare", "RecipeValidateParameters"}));

  // Preparation and recipe availability.
  fake_->prepare = quarv::DEPLOY;
  r = Call(s, "run_recipe", {{"recipe", "plain"}, {"target", "here"}, {"launch", launch}});
  EXPECT_EQ(r["structuredContent"]["error"]["message"],
            "target could not be prepared: mandatory tools still need to be deployed");
  // The status key is present once preparation has succeeded, as in the validation failure above,
  // and missing when preparation itself is what failed.
  EXPECT_FALSE(r["structuredContent"].contains("target_status"));
  // Preparation is still set to fail, yet the recipe error is what comes back, so the lookup runs
  // first. Names are compared exactly: `Plain` differs from `plain` by case, and the path belongs
  // to the entry without a name.
  for (const char* name : {"/r/broken.js", "Plain", "nope"}) {
    r = Call(s, "run_recipe", {{"recipe", name}, {"target", "here"}, {"launch", launch}});
    EXPECT_EQ(r["structuredContent"]["error"]["message_code"], "engine.recipe.DOES_NOT_EXIST") << name;
  }
  Calls();
  EXPECT_EQ(buildRecipeWorkload(Json::object()).error()->Text(),
            "provide exactly one workload mode: \"launch\", \"attach_to_pid\", or \"system\"");
  // Called directly with two modes, the function picks launch ahead of system.
  auto both = buildRecipeWorkload(Json{{"system", Json::object()}, {"launch", {{"command", "c"}}}});
  ASSERT_TRUE(both.ok());
  EXPECT_TRUE(both->has_launch_workload());
}

// A target that logs in with a password (on any hop) needs a terminal: the
// tools say so before the engine is asked to reach it.
TEST_F(TargetRunTools, PasswordTargetsAreRefusedWithTheirOwnMessageBeforeTheEngineIsAsked) {
  Session s(server_);
  s.Initialize();
  struct Case {
    std::string tool, target, login;
  };
  const Json launch = {{"command", "/bin/true"}};
  // The expected login is that of the hop with the password. For `pwjump` this is the gateway
  // hop@gw and not the final host, which uses a key.
  for (const Case& c : {Case{"run_recipe", "pw", "root@board"}, Case{"run_recipe", "pwjump", "hop@gw"},
                        Case{"search_target_processes", "pw", "root@board"},
                        Case{"search_target_processes", "pwjump", "hop@gw"}}) {
    SCOPED_TRACE(c.tool + " " + c.target);
    Json args = {{"target", c.target}};
    if (c.tool == "run_recipe") {
      args["recipe"] = "plain";
      args["launch"] = launch;
    }
    Json r = Call(s, c.tool, args);
    EXPECT_TRUE(r["isError"].get<bool>());
    const Json& e = r["structuredContent"]["error"];
    EXPECT_EQ(e["message_code"], "cli.cmd.mcp.common.PASSWORD_TARGET") << e.dump();
    EXPECT_THAT(e["message"].get<std::string>(), HasSubstr("`" + c.login + "` with a password")) << e.dump();
    const std::vector<std::string> calls = Calls();
    // Counts one name instead of expecting an empty list, because run_recipe may ask for the
    // recipe list before it comes to the target.
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "TargetPrepare"), 0);
  }
}

TEST_F(TargetRunTools, RunToolsKeepEngineOrderFlagFailuresAndCheckArgumentsFirst) {
  auto add = [&](const std::string& id, const std::string& start) {
    auto* listed = fake_->runs.add_runs();
    listed->set_id(id);
    auto* md = listed->mutable_description()->mutable_metadata();
    md->set_name("n-" + id);
    md->set_start_time(start);
    md->mutable_target()->mutable_local_config();
  };
  // Added out of order on purpose. The tool lists the newest run first, keeps the engine's order
  // for the two equal start times and puts the run without a start time last.
  add("old", "2024-01-01T00:00:00Z");
  add("none", "");
  add("tie1", "2024-05-01T10:20:30Z");
  add("tie2", "2024-05-01T10:20:30Z");
  auto* unreadable = fake_->runs.add_runs();
  // This entry has an id and a listing error but no description, as for a run whose metadata could
  // not be read.
  unreadable->set_id("bad");
  unreadable->mutable_list_error()->set_message("failed to list run with ID bad: metadata.json is damaged");
  add("new", "2025-01-01T00:00:00Z");
  Session s(server_);
  s.Initialize();

  Json listed = Call(s, "list_runs", Json::object())["structuredContent"];
  std::vector<std::string> ids;
  for (const auto& r : listed["runs"]) ids.push_back(r["id"]);
  // The damaged run is no row: it is named among the warnings with its cause.
  EXPECT_EQ(ids, (std::vector<std::string>{"new", "tie1", "tie2", "old", "none"})) << listed.dump();
  // Six entries were returned by the engine. The total counts the five listed runs and leaves out
  // the damaged one.
  EXPECT_EQ(listed["total_runs"], 5);
  ASSERT_EQ(listed["warnings"].size(), 1u) << listed.dump();
  EXPECT_EQ(listed["warnings"][0]["id"], "bad");
  EXPECT_EQ(listed["warnings"][0]["message"], "failed to list run with ID bad: metadata.json is damaged");
  EXPECT_EQ(listed["runs"][0]["target"], "localhost");
  // Paging applies to the sorted list: new, tie1, tie2, old, none. Offset 2 with limit 1 therefore
  // gives tie2.
  Json page = Call(s, "list_runs", {{"offset", 2}, {"limit", 1}})["structuredContent"];
  ASSERT_EQ(page["runs"].size(), 1u);
  EXPECT_EQ(page["runs"][0]["id"], "tie2");

  fake_->runs_error = message::New("engine.run.DOES_NOT_EXIST");
  Json failed = Call(s, "list_runs", Json::object());
  EXPECT_TRUE(failed["isError"].get<bool>());
  EXPECT_EQ(failed["structuredContent"]["runs"], Json::array());
  EXPECT_EQ(failed["structuredContent"]["total_runs"], 0);
  // On failure the limit is reported as 0 along with the empty list, not as a default page size.
  EXPECT_EQ(failed["structuredContent"]["limit"], 0);

  // Export: an error return code without a call error.
  fake_->export_code = quarv::ERROR;
  // The RPC succeeds and the failure is in the return code alone. The directory is also normalized
  // before it is sent: `a/..` cancels out and the trailing slashes go, which leaves /tmp/b.
  Json ex = Call(s, "export_run", {{"run_id", "0000000000ff"}, {"target_directory", "/tmp/a/../b//"}});
  EXPECT_EQ(ex["structuredContent"]["error"]["message"], "engine failed to export run");
  EXPECT_EQ(fake_->last_export.target_directory(), "/tmp/b");

  // update_runs: statuses in the engine's order; a failing engine.
  auto* ok = fake_->update.add_statuses();
  ok->set_id("a");
  auto* missing = fake_->update.add_statuses();
  missing->set_id("b");
  *missing->mutable_error() =
      *message::BuildErrorChain(message::WithMetadata(message::New("engine.run.DOES_NOT_EXIST"), {{"runID", "b"}}));
  // Run ids are trimmed, so ` b` is sent as `b`. Source paths are passed on untouched, because
  // spaces can be part of a path.
  Json upd = Call(s, "update_runs", {{"run_ids", {"a", " b"}},
                                     {"updates", {{"host_source_paths", {{"operation", "set"}, {"paths", {" /src "}}}}}}});
  EXPECT_TRUE(upd["isError"].get<bool>());
  // One failed status is enough to flag the whole call, but its error stays with that run. The
  // top-level error is for a call that failed as a whole, as in the `engine down` case below.
  EXPECT_FALSE(upd["structuredContent"].contains("error"));
  EXPECT_EQ(upd["structuredContent"]["statuses"][1]["error"]["message_code"], "engine.run.DOES_NOT_EXIST");
  ASSERT_EQ(fake_->last_update.run_ids_size(), 2);
  EXPECT_EQ(fake_->last_update.run_ids(1).value(), "b");
  ASSERT_EQ(fake_->last_update.patch().operations_size(), 1);
  EXPECT_EQ(fake_->last_update.patch().operations(0).set_host_source_code_paths().value().paths(0), " /src ");

  fake_->update_error = errors::New("engine down");
  Json down = Call(s, "update_runs", {{"run_ids", {"a"}}, {"updates", {{"group", {{"operation", "clear"}}}}}});
  EXPECT_TRUE(down["isError"].get<bool>());
  EXPECT_EQ(down["structuredContent"]["statuses"], Json::array());
  // The error here is plain text without an engine message code. Checking it against the tool's
  // own schema shows that this form of error is valid output too.
  auto schema = mcpproto::jsonschema::Schema::Compile(toolErrorSchemaWithID(kUpdateRunsErrorSchemaID));
  ASSERT_TRUE(schema.ok());
  EXPECT_EQ((*schema)->Validate(down["structuredContent"]["error"]), nullptr);
}

TEST(RunUpdateArguments, HandlerChecksGiveTheirMessages) {
  struct Case {
    std::function<Error()> run;
    std::string message;
  };
  // The functions are called directly, without a session. Indexes in the messages count from zero,
  // so the blank second id is run_ids[1]. Duplicates are found after trimming: ` a` and `a` are
  // the same id.
  const std::vector<Case> cases = {
      {[] { return normalizeRunIDs({}).error(); }, "at least one run_id is required"},
      {[] { return normalizeRunIDs({"a", "  "}).error(); }, "run_ids[1] is required"},
      {[] { return normalizeRunIDs({" a", "a"}).error(); }, "duplicate run_id \"a\""},
      {[] { return runGroupOperation("clear", std::string()).error(); }, "updates.group.value must be omitted for clear"},
      {[] { return runGroupOperation("set", std::string("  ")).error(); }, "updates.group.value is required for set"},
      {[] { return runGroupOperation("Set", std::string("g")).error(); }, "updates.group.operation must be set or clear"},
      {[] { return runSourcePathsOperation("set", std::vector<std::string>{}).error(); },
       "updates.host_source_paths.paths is required for set"},
      {[] { return runSourcePathsOperation("set", std::vector<std::string>{"/a", " "}).error(); },
       "updates.host_source_paths.paths[1] is required"},
      {[] { return runSourcePathsOperation("clear", std::vector<std::string>{}).error(); },
       "updates.host_source_paths.paths must be omitted for clear"},
      {[] { return runUpdateOperations(Json::object()).error(); }, "at least one property in updates is required"},
  };
  for (const auto& c : cases) {
    Error err = c.run();
    ASSERT_NE(err, nullptr) << c.message;
    EXPECT_EQ(err->Text(), c.message);
  }
  auto set = runGroupOperation("set", std::string(" team "));
  ASSERT_TRUE(set.ok());
  EXPECT_EQ(set->set_group().value(), "team");
  // The source paths are written first here, but the group operation is expected first, so the
  // result does not follow the order of the literal.
  auto ops = runUpdateOperations(Json{{"host_source_paths", {{"operation", "clear"}}}, {"group", {{"operation", "clear"}}}});
  ASSERT_TRUE(ops.ok());
  ASSERT_EQ(ops->size(), 2u);
  EXPECT_TRUE((*ops)[0].has_clear_group());
  EXPECT_TRUE((*ops)[1].has_clear_host_source_code_paths());
}

TEST(AddTargetArguments, PortsJumpsAndKindsAreCheckedBeforeAnythingIsStored) {
  EXPECT_EQ(buildSSHHostConfig("h", "u", 70000, "").error()->Text(), "invalid port 70000: must be between 0 and 65535");
  EXPECT_EQ(buildSSHHostConfig("h", "u", -1, "").error()->Text(), "invalid port -1: must be between 0 and 65535");
  // The second jump has the invalid port. The message counts jumps from one and so names jump host
  // 2, unlike the zero-based indexes of the run arguments.
  addTargetSSHInput in{"h", "u", 0, "", {{"j1", "", 0, ""}, {"j2", "x", 70000, ""}}};
  auto jump = buildSSHTarget(in);
  ASSERT_FALSE(jump.ok());
  EXPECT_EQ(jump.error()->Text(), "jump host 2: invalid port 70000: must be between 0 and 65535");
  // Without the invalid jump the input is valid. The target then has two hops: j1 first and the
  // host itself last.
  in.Jumps.pop_back();
  auto built = buildSSHTarget(in);
  ASSERT_TRUE(built.ok());
  const auto& hops = std::static_pointer_cast<const target::SSHTarget>(*built)->Jumps;
  ASSERT_EQ(hops.size(), 2u);
  auto me = target::CurrentUserName();
  ASSERT_TRUE(me.ok());
  // The jump was given no user name, so it takes the name of the current user.
  EXPECT_EQ(hops[0].Username, *me);
  for (const auto& hop : hops) {
    // Port 0 means that none was given and becomes 22. Strict host keys and key login apply to the
    // jump as well as to the final host.
    EXPECT_EQ(hop.Port, 22);
    EXPECT_EQ(hop.HostKeyPolicy, target::HostKeyPolicy::Strict);
    EXPECT_EQ(hop.AuthMethod, target::SSHAuthMethod::Key);
  }
  EXPECT_EQ(buildTarget(std::nullopt, std::nullopt).error()->Text(), "either ssh or android must be provided");
  EXPECT_EQ(buildTarget(in, addTargetAndroidInput{"S", ""}).error()->Text(), "ssh and android cannot both be provided");
  auto android = buildTarget(std::nullopt, addTargetAndroidInput{"S", ""});
  ASSERT_TRUE(android.ok());
  // An empty address is left unset and not stored as empty text, so later code can test for its
  // presence.
  EXPECT_FALSE(std::static_pointer_cast<const target::AndroidTarget>(*android)->DeviceIPAddress.has_value());
}

}  // namespace
}  // namespace lumetra::mcpserver::toolimpl

// RecipeIssueCommand of an in-process daemon: start, stop and cancel
// commands over real TLS on loopback, with recipe jobs whose stages are
// test stages on a temporary run store.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>

#include <nlohmann/json.hpp>

#include "quarv-engine/cmdsync/cmdsync.h"
#include "quarv-engine/grpcserver/conversion/targetconversion.h"
#include "quarv-engine/grpcserver/daemon_testsupport.h"
#include "quarv-engine/grpcserver/recipehandler.h"
#include "quarv-engine/packages/packages.h"
#include "quarv-engine/recipe/runtime/job.h"
#include "quarv-engine/recipe/runtime/testsupport.h"

namespace lumetra::grpcserver {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using recipe::runtime::testing::FakeStage;
using recipe::runtime::testing::Journal;
using testing::Code;
using testing::HasCode;

// Builds the stages that `make` gives, with an execution context that
// stores components in the job's run.
class ScriptedStages final : public recipe::runtime::StageFactory {
 public:
  std::function<std::vector<std::shared_ptr<recipe::Stage>>(recipe::runtime::StageConfiguration&)> make;
  recipe::runtime::BuiltStages BuildStages(recipe::runtime::StageConfiguration& config,
                                           std::shared_ptr<notifiers::StageNotifier>) override {
    recipe::runtime::BuiltStages out;
    out.ExecutionContext = std::make_shared<recipe::runtime::testing::StoringExecutionContext>(config.CollectionState);
    if (make) out.Stages = make(config);
    return out;
  }
};

// What a call received: its messages and how it ended.
struct Received {
  std::vector<quarv::RecipeResponse> messages;
  Error status;  // null for OK
  std::string RunID() const {
    for (const auto& m : messages)
      if (m.has_recipe_start()) return m.id().value();
    return "";
  }
  std::vector<std::string> Kinds() const {
    std::vector<std::string> out;
    for (const auto& m : messages) {
      switch (m.sub_message_case()) {
        case quarv::RecipeResponse::kRecipeStart: out.push_back("recipe_start"); break;
        case quarv::RecipeResponse::kStageStart: out.push_back("stage_start " + m.stage_start().stage_name()); break;
        case quarv::RecipeResponse::kStageFinish: out.push_back("stage_finish " + m.stage_finish().stage_name()); break;
        case quarv::RecipeResponse::kStageProgress: out.push_back("stage_progress"); break;
        case quarv::RecipeResponse::kRunMetadataChanged: out.push_back("run_metadata_changed"); break;
        case quarv::RecipeResponse::kRecipeFinish: out.push_back("recipe_finish"); break;
        default: out.push_back("other");
      }
    }
    return out;
  }
};

class RecipeIssueCommandTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Recipe names resolve inside the recipes folder beside the executable.
    fs::create_directories(daemon_.dir / "bin/recipes");
    for (const char* name : {"demo", "lab"}) {
      std::ofstream(fs::path(daemon_.dir / "bin/recipes") / (std::string(name) + ".js")) << "var recipe = {};\n";
    }
    const std::string exe = daemon_.dir / "bin/quvex";
    packages::testhooks::SetExecutablePath([exe]() -> Result<std::string> { return exe; });
    recipes_["demo"].Name = "demo";
    recipes_["demo"].Version = "1.0.0";
    recipes_["demo"].APIVersion = "1.0";
    recipes_["lab"].Name = "lab";
    recipes_["lab"].Status = recipe::kRecipeStatusExperimental;
    daemon_.MakeRecord = [this](const Context& c, std::shared_ptr<QuarvServerConfig> cfg, const std::string& tools,
                                std::function<void()> shutdown) -> Result<std::shared_ptr<QuarvServer>> {
      QuarvServerParts parts;
      auto runs = run::RunCollection::NewRunCollectionWithSecondaryPaths(daemon_.dir / "runs", {});
      if (!runs.ok()) return runs.error();
      runs_ = *runs;
      parts.Runs = runs_;
      parts.RunStages = stages_;
      parts.RecipeCommands = commands_;
      parts.RecipeFinder = [this](const std::string& name) -> Result<recipe::Recipe> {
        auto it = recipes_.find(name);
        if (it == recipes_.end()) return message::New("engine.recipe.DOES_NOT_EXIST");
        return it->second;
      };
      return std::make_shared<QuarvServer>(c, std::move(cfg), tools, std::move(shutdown), std::move(parts));
    };
    daemon_.Start();
    // Without interceptors: the test sees the statuses as they arrive.
    client_ = std::make_unique<quarvproto::QuarvClient>(std::make_shared<rpc::ClientConn>(daemon_.Channel()));
  }
  void TearDown() override {
    release_.Close();
    daemon_.Stop();
    packages::testhooks::SetExecutablePath(nullptr);
  }

  quarv::RecipeCommand Start(const std::string& name = "demo") const {
    quarv::RecipeCommand c;
    auto* s = c.mutable_start_command();
    s->set_name(name);
    *s->mutable_target() = *TargetToProto(std::make_shared<target::LocalTarget>());
    s->mutable_workload()->mutable_system_wide_workload();
    return c;
  }

  // Reads the call to its end; `on` sees each message as it arrives.
  Received Call(const quarv::RecipeCommand& cmd, const Context& ctx = Context::Background(),
                const std::function<void(const quarv::RecipeResponse&)>& on = nullptr) {
    Received out;
    auto stream = client_->RecipeIssueCommand(ctx, cmd);
    if (!stream.ok()) {
      out.status = stream.error();
      return out;
    }
    for (;;) {
      auto m = (*stream)->Recv();
      if (!m.ok()) {
        if (!rpc::IsEndOfStream(m.error())) out.status = m.error();
        return out;
      }
      if (on) on(*m);
      out.messages.push_back(*m);
    }
  }
  Error Command(bool stop, const std::string& id) {
    quarv::RecipeCommand c;
    auto* target = stop ? c.mutable_stop_command()->mutable_id() : c.mutable_cancel_command()->mutable_id();
    target->set_value(id);
    return Call(c).status;
  }

  std::shared_ptr<FakeStage> Stage(const std::string& name) { return std::make_shared<FakeStage>(name, journal_); }
  // A stage that waits until the run is stopped or cancelled (or the test
  // releases it), noting which.
  std::shared_ptr<FakeStage> WaitingStage(const std::string& name) {
    auto s = Stage(name);
    s->during = [this, self = s.get()](recipe::StageContext& ctx) {
      entered_.Close();
      for (;;) {
        if (ctx.CommandStateChannel && ctx.CommandStateChannel->StopChan.IsClosed()) {
          journal_->Add("stopped");
          return;
        }
        if (ctx.CommandStateChannel && ctx.CommandStateChannel->CancelChan.IsClosed()) {
          journal_->Add("cancelled");
          self->fail = errors::New("the capture was cancelled");
          return;
        }
        if (ctx.Context.Done()) {
          journal_->Add("context ended");
          self->fail = ctx.Context.Err();
          return;
        }
        if (release_.WaitFor(20ms)) return;
      }
    };
    return s;
  }
  nlohmann::json Metadata(const std::string& id) {
    std::ifstream in(runs_->GetRunPath(run::RunID{id}) + "/metadata.json");
    return nlohmann::json::parse(in, nullptr, false);
  }
  // Waits until the run's metadata records a result other than in_progress.
  std::string WaitForResult(const std::string& id) {
    for (int i = 0; i < 1500; ++i) {
      auto md = Metadata(id);
      if (!md.is_discarded()) {
        std::string r = md.value("run.result", "");
        if (!r.empty() && r != "in_progress") return r;
      }
      std::this_thread::sleep_for(20ms);
    }
    return "(never ended)";
  }

  testing::TestDaemon daemon_;
  std::map<std::string, recipe::Recipe> recipes_;
  std::shared_ptr<ScriptedStages> stages_ = std::make_shared<ScriptedStages>();
  std::shared_ptr<cmdsync::CommandStateMap> commands_ = cmdsync::NewCommandStateMap();
  std::shared_ptr<run::RunCollection> runs_;
  std::shared_ptr<Journal> journal_ = std::make_shared<Journal>();
  cmdsync::Signal entered_, release_;
  std::unique_ptr<quarvproto::QuarvClient> client_;
};

grpc::StatusCode StatusCodeOf(const Error& e) {
  auto s = rpc::StatusOf(e);
  return s ? s->Code() : grpc::StatusCode::OK;
}

TEST_F(RecipeIssueCommandTest, CommandsWithoutARun) {
  auto empty = Call(quarv::RecipeCommand());
  EXPECT_EQ(empty.status, nullptr);
  EXPECT_TRUE(empty.messages.empty());

  struct Case {
    std::string name;
    quarv::RecipeCommand cmd;
    std::string text;
  };
  quarv::RecipeCommand stopNope, cancelNope, stopNoID;
  stopNope.mutable_stop_command()->mutable_id()->set_value("nope");
  cancelNope.mutable_cancel_command()->mutable_id()->set_value("nope");
  stopNoID.mutable_stop_command();
  for (const auto& c : std::vector<Case>{{"stop of an unknown run", stopNope, MissingCommandStateText("nope")},
                                         {"cancel of an unknown run", cancelNope, MissingCommandStateText("nope")},
                                         {"stop without a run ID", stopNoID, kNoRunIDText}}) {
    SCOPED_TRACE(c.name);
    auto r = Call(c.cmd);
    EXPECT_TRUE(r.messages.empty());
    EXPECT_EQ(StatusCodeOf(r.status), grpc::StatusCode::UNKNOWN);
    EXPECT_THAT(errors::TextOf(r.status), HasSubstr(c.text));
  }
  EXPECT_EQ(MissingCommandStateText("nope"), "recipe command state for run nope does not exist");
}

TEST_F(RecipeIssueCommandTest, FailuresBeforeTheRunExists) {
  struct Case {
    std::string name;
    std::function<void(quarv::RecipeCommand&)> change;
    std::string code;
    bool finish;  // a recipe_finish precedes the status
  };
  std::vector<Case> cases = {
      {"experimental recipe while experiments are off", [](auto& c) { c.mutable_start_command()->set_name("lab"); },
       "engine.recipe.EXPERIMENTAL_DISABLED", true},
      {"unknown recipe", [](auto& c) { c.mutable_start_command()->set_name("nope"); }, "engine.recipe.DOES_NOT_EXIST",
       true},
      {"run name ..", [](auto& c) { c.mutable_start_command()->set_run_name(".."); }, "engine.run.INVALID_NAME", true},
      {"workload without variant", [](auto& c) { c.mutable_start_command()->mutable_workload()->Clear(); },
       "engine.recipe.WORKLOAD_TYPE_UNKNOWN", true},
      {"unknown parameter", [](auto& c) {
         (*c.mutable_start_command()->mutable_parameters())["nope"].set_string_value("x");
       }, "engine.parameters.INVALID_PARAM", true},
      {"struct parameter", [](auto& c) {
         (*(*c.mutable_start_command()->mutable_parameters())["p"].mutable_struct_value()->mutable_fields())["k"]
             .set_number_value(1);
       }, "engine.parameters.INVALID_PARAM", true},
      {"value without a kind", [](auto& c) { (*c.mutable_start_command()->mutable_parameters())["p"].Clear(); },
       "common.UNKNOWN_ERROR", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto cmd = Start();
    c.change(cmd);
    auto r = Call(cmd);
    EXPECT_EQ(StatusCodeOf(r.status), grpc::StatusCode::FAILED_PRECONDITION) << errors::TextOf(r.status);
    EXPECT_TRUE(HasCode(message::FromGRPCStatus(r.status), c.code)) << errors::TextOf(r.status);
    if (!c.finish) {
      EXPECT_TRUE(r.messages.empty());
      continue;
    }
    ASSERT_EQ(r.Kinds(), std::vector<std::string>{"recipe_finish"});
    const auto& f = r.messages[0];
    EXPECT_EQ(f.id().value(), "");
    EXPECT_EQ(f.recipe_finish().return_code(), quarv::StatusCode::ERROR);
    ASSERT_TRUE(f.recipe_finish().has_error());
    Error rebuilt = message::ReconstructFromChain(f.recipe_finish().error());
    EXPECT_EQ(Code(rebuilt), c.code);
    if (c.code == "engine.recipe.EXPERIMENTAL_DISABLED") { EXPECT_EQ(message::IsMessage(rebuilt)->GetMetadata().at("recipe"), "lab"); }
  }
  EXPECT_TRUE(journal_->Lines().empty()) << "no stage ran";
}

TEST_F(RecipeIssueCommandTest, MainRoadAndFailingStage) {
  bool fail = false;
  stages_->make = [&](auto&) {
    auto second = Stage("Second");
    if (fail) second->fail = errors::New("second broke");
    return std::vector<std::shared_ptr<recipe::Stage>>{Stage("First"), second};
  };
  auto ok = Call(Start());
  ASSERT_EQ(ok.status, nullptr) << errors::TextOf(ok.status);
  EXPECT_EQ(ok.Kinds(), (std::vector<std::string>{"recipe_start", "stage_start First", "stage_finish First",
                                                  "stage_start Second", "stage_finish Second", "recipe_finish"}));
  const std::string id = ok.RunID();
  ASSERT_FALSE(id.empty());
  for (const auto& m : ok.messages) EXPECT_EQ(m.id().value(), id);
  EXPECT_EQ(ok.messages.back().recipe_finish().return_code(), quarv::StatusCode::SUCCESS);
  EXPECT_FALSE(ok.messages.back().recipe_finish().has_error());
  EXPECT_FALSE(ok.messages.back().recipe_finish().background_transfers_remaining());
  auto md = Metadata(id);
  EXPECT_EQ(md.value("run.result", ""), "success");
  EXPECT_EQ(md.value("run.recipe_name", ""), "demo") << md.dump();

  fail = true;
  auto bad = Call(Start());
  ASSERT_NE(bad.status, nullptr);
  ASSERT_FALSE(bad.messages.empty());
  const auto& finish = bad.messages.back();
  ASSERT_TRUE(finish.has_recipe_finish());
  EXPECT_EQ(finish.recipe_finish().return_code(), quarv::StatusCode::ERROR);
  ASSERT_TRUE(finish.recipe_finish().has_error());
  EXPECT_THAT(errors::TextOf(message::ReconstructFromChain(finish.recipe_finish().error())),
              HasSubstr("second broke"));
  EXPECT_THAT(errors::TextOf(bad.status), HasSubstr("second broke"));
}

TEST_F(RecipeIssueCommandTest, StopAndCancelReachTheRunningJob) {
  for (bool stop : {true, false}) {
    SCOPED_TRACE(stop ? "stop" : "cancel");
    entered_ = cmdsync::Signal();
    stages_->make = [&](auto&) { return std::vector<std::shared_ptr<recipe::Stage>>{WaitingStage("Capture")}; };
    std::atomic<bool> sent = false;
    Error second;
    auto r = Call(Start(), Context::Background(), [&](const quarv::RecipeResponse& m) {
      if (!m.has_stage_start() || sent) return;
      sent = true;
      ASSERT_TRUE(entered_.WaitFor(60s));
      EXPECT_EQ(Command(stop, m.id().value()), nullptr);
      // Writing the state again is accepted while the run lasts.
      second = Command(stop, m.id().value());
    });
    EXPECT_TRUE(sent);
    EXPECT_EQ(second, nullptr) << errors::TextOf(second);
    ASSERT_FALSE(r.messages.empty());
    EXPECT_TRUE(r.messages.back().has_recipe_finish());
    auto lines = journal_->Lines();
    EXPECT_THAT(lines, ::testing::Contains(stop ? "stopped" : "cancelled"));
    // The run's command state is gone with the job.
    EXPECT_THAT(errors::TextOf(Command(true, r.RunID())), HasSubstr("does not exist"));
  }
}

TEST_F(RecipeIssueCommandTest, DetachedCallEndsAfterRequiredTransfers) {
  stages_->make = [&](recipe::runtime::StageConfiguration& cfg) {
    auto s = WaitingStage("Transfer");
    auto inner = s->during;
    s->during = [&cfg, inner](recipe::StageContext& ctx) {
      cfg.OnPhase1TransferComplete(true);
      inner(ctx);
    };
    return std::vector<std::shared_ptr<recipe::Stage>>{s};
  };
  auto cmd = Start();
  cmd.mutable_start_command()->set_detach_background_transfers(true);
  auto r = Call(cmd);
  ASSERT_EQ(r.status, nullptr) << errors::TextOf(r.status);
  ASSERT_FALSE(r.messages.empty());
  const auto& f = r.messages.back();
  ASSERT_TRUE(f.has_recipe_finish());
  EXPECT_EQ(f.recipe_finish().return_code(), quarv::StatusCode::SUCCESS);
  EXPECT_TRUE(f.recipe_finish().background_transfers_remaining());
  const std::string id = r.RunID();
  ASSERT_FALSE(id.empty());
  // The run goes on after the call and records its result.
  EXPECT_EQ(Metadata(id).value("run.result", ""), "in_progress");
  release_.Close();
  EXPECT_EQ(WaitForResult(id), "success");
}

TEST_F(RecipeIssueCommandTest, ClosingTheCallCancelsTheRunUnlessDetachedAfterRequiredTransfers) {
  for (bool detach : {false, true}) {
    SCOPED_TRACE(detach ? "detached, after phase 1" : "attached, during capture");
    entered_ = cmdsync::Signal();
    release_ = cmdsync::Signal();
    stages_->make = [&](recipe::runtime::StageConfiguration& cfg) {
      auto s = WaitingStage("Capture");
      auto inner = s->during;
      s->during = [&cfg, inner, detach](recipe::StageContext& ctx) {
        if (detach) cfg.OnPhase1TransferComplete(true);
        inner(ctx);
      };
      return std::vector<std::shared_ptr<recipe::Stage>>{s};
    };
    auto cmd = Start();
    if (detach) cmd.mutable_start_command()->set_detach_background_transfers(true);
    auto [ctx, cancel] = Context::WithCancel(Context::Background());
    std::string id;
    auto r = Call(cmd, ctx, [&](const quarv::RecipeResponse& m) {
      if (m.has_recipe_start()) id = m.id().value();
      if (m.has_stage_start()) {
        ASSERT_TRUE(entered_.WaitFor(60s));
        if (!detach) cancel();
      }
    });
    cancel();
    ASSERT_FALSE(id.empty());
    if (detach) {
      // The call ended with its finish; the run is still going.
      EXPECT_EQ(r.status, nullptr);
      std::this_thread::sleep_for(200ms);
      EXPECT_EQ(Metadata(id).value("run.result", ""), "in_progress");
      release_.Close();
      EXPECT_EQ(WaitForResult(id), "success");
    } else {
      EXPECT_NE(r.status, nullptr);
      EXPECT_NE(WaitForResult(id), "success");
      EXPECT_THAT(journal_->Lines(), ::testing::Contains(::testing::AnyOf("cancelled", "context ended")));
    }
  }
}

}  // namespace
}  // namespace lumetra::grpcserver

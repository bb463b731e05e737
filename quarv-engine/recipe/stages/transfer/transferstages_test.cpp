#include "quarv-engine/recipe/stages/transfer/transferstages.h"

#include <gtest/gtest.h>

#include "quarv-engine/recipe/transfer/transfer_testsupport.h"

namespace lumetra::recipe {
namespace {

namespace fs = std::filesystem;
using testing::Background;
using testing::Code;
using testing::Immediate;
using testing::kData;
using testing::ReadFile;
using testing::Rig;
using testing::WriteFile;

std::string RunResult(const Rig& rig) {
  auto j = nlohmann::json::parse(ReadFile(rig.runDir / "metadata.json"), nullptr, false);
  if (j.is_discarded()) return "<unreadable>";
  if (j.contains("run.result")) return j["run.result"].get<std::string>();
  if (j.contains("run") && j["run"].is_object()) return j["run"].value("result", "<absent>");
  return "<absent>";
}

StageContext RunStageContext(Rig& rig) {
  StageContext ctx;
  ctx.RunID = rig.id;
  ctx.RunCollection = rig.runs;
  ctx.StageNotifier = rig.notifier;
  return ctx;
}

TEST(TransferStages, StartListensAndWaitFlushesAFailedRun) {
  Rig rig;
  WriteFile(rig.target / "late.bin", "late");
  auto start = NewStartTransferManagerStage(rig.manager);
  auto wait = NewWaitForTransfersStage(rig.manager, nullptr);
  EXPECT_TRUE(start->AlwaysExecute());
  EXPECT_TRUE(wait->AlwaysExecute());
  EXPECT_EQ(start->Name(), "Starting transfer manager");
  EXPECT_EQ(wait->Name(), "Waiting for transfers to complete");
  StageContext ctx = RunStageContext(rig);
  ASSERT_EQ(start->Execute(ctx).Err, nullptr);
  EXPECT_TRUE(rig.manager->ListeningStarted.IsClosed());
  ASSERT_EQ(rig.Queue(rig.Remote("late.bin"), "r/late.bin", kData), nullptr);
  // A script stage failed: the flush runs with the run failed.
  ctx.Failure = StageContextFailure{errors::New("script stage failed"), kFailureRecipeStage};
  bool called = false;
  wait->onPhase1TransferComplete = [&](bool) { called = true; };
  auto r = wait->Execute(ctx);
  EXPECT_EQ(r.Err, nullptr);
  EXPECT_EQ(wait->ErrorType(), kFailureRetrieveOutputFiles);
  EXPECT_FALSE(called);
  auto listed = rig.agent.Listed();
  EXPECT_TRUE(listed.empty());
  EXPECT_EQ(rig.Manifest().count("r/late.bin"), 0u);
  EXPECT_EQ(RunResult(rig), "in_progress");
}

TEST(TransferStages, PhaseOneMarkThenABackgroundFailure) {
  Rig rig;
  WriteFile(rig.target / "req.bin", "required");
  std::vector<bool> calls;
  auto wait = NewWaitForTransfersStage(rig.manager, [&](bool pending) { calls.push_back(pending); });
  StageContext ctx = RunStageContext(rig);
  ASSERT_EQ(NewStartTransferManagerStage(rig.manager)->Execute(ctx).Err, nullptr);
  ASSERT_EQ(rig.Queue(rig.Remote("req.bin"), "r/req.bin", kData, Immediate()), nullptr);
  ASSERT_EQ(rig.Queue(rig.Remote("missing.bin"), "r/missing.bin", kData, Background()), nullptr);
  auto r = wait->Execute(ctx);
  EXPECT_EQ(Code(r.Err), kRetrieveFileKey);
  EXPECT_EQ(wait->ErrorType(), kFailureRetrieveOutputFilesPhase1Complete);
  EXPECT_EQ(calls, std::vector<bool>{true});
  EXPECT_EQ(RunResult(rig), "in_progress_phase1_complete");
  EXPECT_EQ(ReadFile(rig.runDir / "r/req.bin"), "required");
}

TEST(TransferStages, PhaseOneFailureKeepsThePlainResult) {
  Rig rig;
  std::vector<bool> calls;
  auto wait = NewWaitForTransfersStage(rig.manager, [&](bool pending) { calls.push_back(pending); });
  StageContext ctx = RunStageContext(rig);
  ASSERT_EQ(NewStartTransferManagerStage(rig.manager)->Execute(ctx).Err, nullptr);
  ASSERT_EQ(rig.Queue(rig.Remote("missing.bin"), "r/missing.bin", kData), nullptr);
  auto r = wait->Execute(ctx);
  EXPECT_EQ(Code(r.Err), kRetrieveFileKey);
  EXPECT_EQ(wait->ErrorType(), kFailureRetrieveOutputFiles);
  EXPECT_TRUE(calls.empty());
  EXPECT_EQ(RunResult(rig), "in_progress");
}

TEST(TransferStages, WithoutARunTheCallbackWritesNothing) {
  Rig rig;
  WriteFile(rig.target / "req.bin", "required");
  std::vector<bool> calls;
  auto wait = NewWaitForTransfersStage(rig.manager, [&](bool pending) { calls.push_back(pending); });
  StageContext ctx;  // a check, not a run
  ASSERT_EQ(NewStartTransferManagerStage(rig.manager)->Execute(ctx).Err, nullptr);
  ASSERT_EQ(rig.Queue(rig.Remote("req.bin"), "r/req.bin", kData), nullptr);
  EXPECT_EQ(wait->Execute(ctx).Err, nullptr);
  EXPECT_TRUE(calls.empty());
  EXPECT_EQ(RunResult(rig), "in_progress");
}

class FakeScriptStage final : public ScriptedStage {
 public:
  StageResult Execute(ExecutionContext* exec, StageContext& stage) override {
    seenExec = exec;
    seenStage = &stage;
    return {[this] { ++cleanups; }, errors::New("script said no")};
  }
  std::string Name() const override { return "Collect"; }
  ExecutionContext* seenExec = nullptr;
  StageContext* seenStage = nullptr;
  int cleanups = 0;
};

TEST(TransferStages, CustomRecipeStagePassesEverythingThrough) {
  auto script = std::make_shared<FakeScriptStage>();
  auto* exec = reinterpret_cast<ExecutionContext*>(0x1000);
  CustomRecipeStage stage("Validating recipe parameters", script, exec);
  StageContext ctx;
  auto r = stage.Execute(ctx);
  EXPECT_EQ(script->seenExec, exec);
  EXPECT_EQ(script->seenStage, &ctx);
  ASSERT_NE(r.Err, nullptr);
  EXPECT_EQ(r.Err->Text(), "script said no");
  ASSERT_TRUE(r.Cleanup);
  r.Cleanup();
  EXPECT_EQ(script->cleanups, 1);
  EXPECT_EQ(stage.Name(), "Validating recipe parameters");
  EXPECT_EQ(stage.ErrorType(), "failure_recipe_stage");
  EXPECT_FALSE(stage.AlwaysExecute());
}

}  // namespace
}  // namespace lumetra::recipe

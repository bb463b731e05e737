// The progress stream of a run: a real gRPC server on loopback whose
// RecipeIssueCommand handler reports through the notifier, read by a real
// client; a stream whose sends fail; a client that stops reading while a
// real job runs.
#include "quarv-engine/progress/grpcnotifier.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>

#include <grpcpp/grpcpp.h>
#include <nlohmann/json.hpp>

#include "quarv-engine/logging/logging.h"
#include "quarv-engine/recipe/runtime/job.h"
#include "quarv-engine/recipe/runtime/testsupport.h"
#include "quarv-engine/target/target.h"
#include "quarv-engine/testsupport/logrecorder.h"
#include "quarv-engine/testsupport/testsupport.h"

namespace lumetra::progress {
namespace {

using namespace std::chrono_literals;
using notifiers::StageInfo;
using notifiers::StageProgress;

// Serves RecipeIssueCommand with a scenario of the test's own.
class Handlers final : public quarvproto::UnimplementedQuarvServer {
 public:
  std::function<Error(RecipeStream&)> scenario;
  Error RecipeIssueCommand(const quarv::RecipeCommand&, RecipeStream& stream) override { return scenario(stream); }
};

struct Loopback {
  std::shared_ptr<Handlers> impl = std::make_shared<Handlers>();
  std::unique_ptr<grpc::Service> service;
  std::unique_ptr<grpc::Server> server;
  std::shared_ptr<grpc::Channel> channel;

  Loopback() {
    grpc::ServerBuilder b;
    int port = 0;
    b.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
    service = quarvproto::RegisterQuarvServer(b, impl);
    server = b.BuildAndStart();
    channel = grpc::CreateChannel("127.0.0.1:" + std::to_string(port), grpc::InsecureChannelCredentials());
  }
  ~Loopback() { server->Shutdown(std::chrono::system_clock::now() + 5s); }

  std::shared_ptr<rpc::StreamReader<quarv::RecipeResponse>> Call() {
    quarvproto::QuarvClient client(std::make_shared<rpc::ClientConn>(channel));
    auto reader = client.RecipeIssueCommand(Context::Background(), quarv::RecipeCommand{});
    EXPECT_TRUE(reader.ok()) << errors::TextOf(reader.error());
    return reader.ok() ? *reader : nullptr;
  }

  static std::vector<quarv::RecipeResponse> ReadAll(rpc::StreamReader<quarv::RecipeResponse>& r) {
    std::vector<quarv::RecipeResponse> out;
    for (;;) {
      auto m = r.Recv();
      if (!m.ok()) break;
      out.push_back(*m);
    }
    return out;
  }
};

TEST(GRPCRecipeStageNotifier, EventsBecomeResponsesAndTheFinishComesLast) {
  Loopback lb;
  quarv::ErrorChain chain;
  chain.mutable_root()->set_error("stage failed");
  lb.impl->scenario = [&](RecipeStream& stream) {
    GRPCRecipeStageNotifier n(stream);
    n.OnStageStart(StageInfo{"Connecting to target", 1, 9});
    n.OnRunCreated(run::RunID{"0a1b2c3d4e5f"}, nullptr);
    EXPECT_EQ(n.RunID(), "0a1b2c3d4e5f");
    StageProgress p;
    p.Sent = 3;
    p.Max = 10;
    p.Unit = static_cast<notifiers::ProgressUnit>(7);
    p.EstimatedRemainingSeconds = 12;
    n.OnStageProgress(StageInfo{"Deploying", 0, 0}, p);
    StageProgress bytes;
    bytes.Sent = 1024;
    bytes.Max = -1;
    bytes.Unit = notifiers::ProgressUnit::Bytes;
    n.OnStageProgress(StageInfo{"Retrieving recipe artifacts (required)", 0, 0}, bytes);
    n.OnStageCancelled(StageInfo{"Connecting to target", 1, 9});
    n.OnStageEnd(StageInfo{"Connecting to target", 1, 9}, errors::New("refused"));
    n.OnStageEnd(StageInfo{"Deploying", 0, 0}, nullptr);
    n.OnRunMetadataChanged(2);
    n.OnRunMetadataChanged(1);
    Error err = n.SendRecipeFinishMessage(stream, quarv::ERROR, &chain);
    // Nothing reaches the stream after the finish.
    n.OnStageStart(StageInfo{"Too late", 0, 0});
    return err;
  };
  auto reader = lb.Call();
  ASSERT_NE(reader, nullptr);
  auto msgs = Loopback::ReadAll(*reader);
  ASSERT_EQ(msgs.size(), 9u);

  EXPECT_TRUE(msgs[0].has_stage_start());
  EXPECT_TRUE(msgs[0].has_id());
  EXPECT_EQ(msgs[0].id().value(), "");
  EXPECT_EQ(msgs[0].stage_start().stage_name(), "Connecting to target");

  EXPECT_TRUE(msgs[1].has_recipe_start());
  EXPECT_EQ(msgs[1].id().value(), "0a1b2c3d4e5f");
  EXPECT_FALSE(msgs[1].recipe_start().has_target());

  ASSERT_TRUE(msgs[2].has_stage_progress());
  const auto& p = msgs[2].stage_progress();
  EXPECT_EQ(msgs[2].id().value(), "0a1b2c3d4e5f");
  EXPECT_EQ(p.stage_name(), "Deploying");
  EXPECT_EQ(p.count(), 3);
  EXPECT_EQ(p.max(), 10);
  EXPECT_EQ(p.unit(), quarv::UNIT_UNKNOWN);
  EXPECT_TRUE(p.has_message());
  EXPECT_EQ(p.message(), "");
  ASSERT_TRUE(p.has_estimated_remaining_seconds());
  EXPECT_EQ(p.estimated_remaining_seconds(), 12u);

  const auto& b = msgs[3].stage_progress();
  EXPECT_EQ(b.unit(), quarv::UNIT_BYTES);
  EXPECT_EQ(b.max(), -1);
  EXPECT_FALSE(b.has_estimated_remaining_seconds());

  // The cancellation sends nothing; the end that follows does.
  ASSERT_TRUE(msgs[4].has_stage_finish());
  EXPECT_EQ(msgs[4].stage_finish().stage_name(), "Connecting to target");
  EXPECT_EQ(msgs[4].stage_finish().return_code(), quarv::ERROR);
  EXPECT_EQ(msgs[5].stage_finish().return_code(), quarv::SUCCESS);

  EXPECT_EQ(msgs[6].run_metadata_changed().reason(), quarv::RUN_METADATA_CHANGE_REASON_UNSPECIFIED);
  EXPECT_EQ(msgs[7].run_metadata_changed().reason(), quarv::RUN_METADATA_CHANGE_REASON_STOP_SUPPORT);

  ASSERT_TRUE(msgs[8].has_recipe_finish());
  EXPECT_EQ(msgs[8].id().value(), "0a1b2c3d4e5f");
  EXPECT_EQ(msgs[8].recipe_finish().return_code(), quarv::ERROR);
  EXPECT_EQ(msgs[8].recipe_finish().error().root().error(), "stage failed");
  EXPECT_FALSE(msgs[8].recipe_finish().background_transfers_remaining());
  for (const auto& m : msgs) {
    EXPECT_FALSE(m.returncode());
    EXPECT_EQ(m.stdout(), "");
  }
}

TEST(GRPCRecipeStageNotifier, DetachedFinishSaysBackgroundTransfersRemain) {
  Loopback lb;
  lb.impl->scenario = [&](RecipeStream& stream) {
    GRPCRecipeStageNotifier n(stream);
    n.OnRunCreated(run::RunID{"r1"}, nullptr);
    return n.SendDetachedRecipeFinishMessage(stream);
  };
  auto reader = lb.Call();
  ASSERT_NE(reader, nullptr);
  auto msgs = Loopback::ReadAll(*reader);
  ASSERT_EQ(msgs.size(), 2u);
  const auto& f = msgs[1].recipe_finish();
  EXPECT_TRUE(f.background_transfers_remaining());
  EXPECT_EQ(f.return_code(), quarv::SUCCESS);
  EXPECT_FALSE(f.has_error());
  EXPECT_EQ(msgs[1].id().value(), "r1");
}

TEST(GRPCRecipeStageNotifier, StartMessageAndTables) {
  auto start = RecipeStartMessage("abc");
  EXPECT_TRUE(start.has_recipe_start());
  EXPECT_EQ(start.id().value(), "abc");
  EXPECT_EQ(ProtoProgressUnit(notifiers::ProgressUnit::Bytes), quarv::UNIT_BYTES);
  EXPECT_EQ(ProtoProgressUnit(notifiers::ProgressUnit::Percent), quarv::UNIT_PERCENT);
  EXPECT_EQ(ProtoProgressUnit(static_cast<notifiers::ProgressUnit>(0)), quarv::UNIT_UNKNOWN);
  EXPECT_EQ(ProtoMetadataChangeReason(0), quarv::RUN_METADATA_CHANGE_REASON_UNSPECIFIED);
  EXPECT_EQ(ProtoMetadataChangeReason(1), quarv::RUN_METADATA_CHANGE_REASON_STOP_SUPPORT);
  EXPECT_EQ(ProtoMetadataChangeReason(-3), quarv::RUN_METADATA_CHANGE_REASON_UNSPECIFIED);
}

// ---- with real jobs ----

using recipe::runtime::testing::FakeStage;
using recipe::runtime::testing::Journal;
using recipe::runtime::testing::StoringExecutionContext;

class StagesFactory final : public recipe::runtime::StageFactory {
 public:
  std::function<std::vector<std::shared_ptr<recipe::Stage>>()> make;
  recipe::runtime::BuiltStages BuildStages(recipe::runtime::StageConfiguration& config,
                                           std::shared_ptr<notifiers::StageNotifier>) override {
    return {make(), std::make_shared<StoringExecutionContext>(config.CollectionState)};
  }
};

struct JobSetup {
  testsupport::TempDir dir{"progress-stream"};
  std::shared_ptr<run::RunCollection> runs;
  std::shared_ptr<StagesFactory> factory = std::make_shared<StagesFactory>();
  std::shared_ptr<Journal> journal = std::make_shared<Journal>();
  std::shared_ptr<cmdsync::CommandStateMap> commands = cmdsync::NewCommandStateMap();

  JobSetup() {
    runs = *run::RunCollection::NewRunCollectionWithSecondaryPaths(dir / "runs", {});
    std::ofstream(dir / "recipe.js") << "export default {};\n";
  }
  std::shared_ptr<recipe::runtime::StageConfiguration> Config() const {
    auto config = std::make_shared<recipe::runtime::StageConfiguration>();
    auto rc = std::make_shared<recipe::RecipeCtx>();
    rc->Metadata = recipe::RecipeMetadata{"stream_recipe", "1.0.0", "1.0"};
    rc->RecipePath = dir / "recipe.js";
    rc->Target = std::make_shared<target::LocalTarget>();
    config->Ctx = rc;
    config->RunCollection = runs;
    return config;
  }
  std::string Result(const std::string& id) const {
    std::ifstream in(runs->GetRunPath(run::RunID{id}) + "/metadata.json");
    std::stringstream ss;
    ss << in.rdbuf();
    return nlohmann::json::parse(ss.str())["run.result"];
  }
};

// A stream whose every send fails.
class BrokenStream final : public rpc::ServerStream {
 public:
  const Context& context() const override { return ctx_; }
  Error SendMsg(const rpc::ProtoMessage&) override { return errors::New("transport is closing"); }
  Error RecvMsg(rpc::ProtoMessage*) override { return errors::New("closed"); }
  Error SetHeader(const rpc::Metadata&) override { return nullptr; }
  Error SendHeader(const rpc::Metadata&) override { return nullptr; }
  void SetTrailer(const rpc::Metadata&) override {}

 private:
  Context ctx_ = Context::Background();
};

TEST(GRPCRecipeStageNotifier, FailedSendsAreLoggedAndTheRunCompletes) {
  auto& log = testsupport::LogRecorder::Process();
  log.Take();
  JobSetup s;
  s.factory->make = [&] {
    return std::vector<std::shared_ptr<recipe::Stage>>{std::make_shared<FakeStage>("Connecting to target", s.journal)};
  };
  BrokenStream broken;
  RecipeStream stream(broken);
  auto n = std::make_shared<GRPCRecipeStageNotifier>(stream);
  auto job = recipe::runtime::StartRecipeJob(Context::Background(), s.Config(), s.factory, n, s.commands, false);
  ASSERT_TRUE(job->Done().WaitFor(60s));
  EXPECT_EQ(job->Result(), nullptr);
  const std::string id = n->RunID();
  ASSERT_FALSE(id.empty());
  EXPECT_EQ(s.Result(id), "success");
  Error finish = n->SendRecipeFinishMessage(stream, quarv::SUCCESS, nullptr);
  EXPECT_EQ(errors::TextOf(finish), "transport is closing");

  auto entries = log.All();
  auto starts = testsupport::LogRecorder::With(entries, "failed to send stage start proto message");
  ASSERT_EQ(starts.size(), 1u);
  EXPECT_EQ(starts[0].level, logging::Level::Error);
  EXPECT_EQ(starts[0].data.at("stage"), "Connecting to target");
  EXPECT_EQ(starts[0].data.at("runId"), id);
  EXPECT_EQ(starts[0].data.at("error"), "transport is closing");
  auto ends = testsupport::LogRecorder::With(entries, "failed to send stage end proto message");
  ASSERT_EQ(ends.size(), 1u);
  EXPECT_EQ(ends[0].data.at("returnCode"), "SUCCESS");
  auto run_start = testsupport::LogRecorder::With(entries, "failed to send recipe start proto message");
  ASSERT_EQ(run_start.size(), 1u);
  EXPECT_EQ(run_start[0].data.at("runId"), id);
  auto finishes = testsupport::LogRecorder::With(entries, "failed to send recipe finish proto message");
  ASSERT_EQ(finishes.size(), 1u);
  EXPECT_EQ(finishes[0].data.at("returnCode"), "SUCCESS");
}

TEST(GRPCRecipeStageNotifier, StalledClientNeverHoldsUpTheRun) {
  // Progress lines are not logged, so the bulk of the data (large progress
  // messages, one per stage so that none replaces another) only goes to the
  // stream, far more than its flow-control windows hold.
  constexpr int kStages = 160;
  const std::string bulk(96 * 1024, 'p');
  JobSetup s;
  s.factory->make = [&] {
    std::vector<std::shared_ptr<recipe::Stage>> stages;
    for (int i = 0; i < kStages; ++i) {
      auto st = std::make_shared<FakeStage>("stage " + std::to_string(i), s.journal);
      st->during = [&, i](recipe::StageContext& ctx) {
        StageProgress p;
        p.Message = bulk + std::to_string(i);
        p.Max = 100;
        ctx.StageNotifier->OnStageProgress(StageInfo{"stage " + std::to_string(i), 0, 0}, p);
        if (i == 7) {
          // Many samples of one stage while nobody reads: only the newest
          // unsent one needs to go out.
          for (int k = 1; k <= 2000; ++k) {
            StageProgress q;
            q.Sent = k;
            q.Max = 2000;
            ctx.StageNotifier->OnStageProgress(StageInfo{"transfer", 0, 0}, q);
          }
        }
      };
      stages.push_back(st);
    }
    return stages;
  };

  Loopback lb;
  std::promise<std::string> recorded;  // the run's result, read while the client stalls
  cmdsync::Signal client_reading;
  lb.impl->scenario = [&](RecipeStream& stream) {
    auto n = std::make_shared<GRPCRecipeStageNotifier>(stream);
    auto job = recipe::runtime::StartRecipeJob(Context::Background(), s.Config(), s.factory, n, s.commands, false);
    if (!job->Done().WaitFor(120s)) {
      recorded.set_value("the job did not end while the client was stalled");
      n->Close();
      return errors::New("stalled");
    }
    // The client has not read: most of the run's messages still wait.
    EXPECT_GT(n->Queued(), static_cast<size_t>(kStages));
    recorded.set_value(s.Result(n->RunID()));
    return n->SendRecipeFinishMessage(stream, job->Result() ? quarv::ERROR : quarv::SUCCESS, nullptr);
  };
  auto reader = lb.Call();
  ASSERT_NE(reader, nullptr);
  auto result = recorded.get_future();
  ASSERT_EQ(result.wait_for(150s), std::future_status::ready);
  EXPECT_EQ(result.get(), "success");

  auto msgs = Loopback::ReadAll(*reader);
  ASSERT_FALSE(msgs.empty());
  EXPECT_TRUE(msgs.back().has_recipe_finish());
  EXPECT_EQ(msgs.back().recipe_finish().return_code(), quarv::SUCCESS);
  std::vector<std::string> order;
  int bulk_seen = 0;
  int64_t last_transfer = 0;
  int transfer_msgs = 0;
  for (const auto& m : msgs) {
    if (m.has_stage_start()) order.push_back("start " + m.stage_start().stage_name());
    if (m.has_stage_finish()) order.push_back("end " + m.stage_finish().stage_name());
    if (m.has_stage_progress()) {
      if (m.stage_progress().stage_name() == "transfer") {
        EXPECT_GT(m.stage_progress().count(), last_transfer);
        last_transfer = m.stage_progress().count();
        ++transfer_msgs;
      } else {
        ++bulk_seen;
        EXPECT_EQ(m.stage_progress().message().size(), bulk.size() + std::to_string(bulk_seen - 1).size());
      }
    }
  }
  std::vector<std::string> want;
  for (int i = 0; i < kStages; ++i) {
    want.push_back("start stage " + std::to_string(i));
    want.push_back("end stage " + std::to_string(i));
  }
  EXPECT_EQ(order, want);
  EXPECT_EQ(bulk_seen, kStages);
  EXPECT_EQ(last_transfer, 2000);
  EXPECT_GE(transfer_msgs, 1);
  EXPECT_LT(transfer_msgs, 2000);
}

}  // namespace
}  // namespace lumetra::progress

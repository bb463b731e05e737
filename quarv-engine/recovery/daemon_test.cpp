// The daemon's start recovers the runs that an earlier daemon left in
// progress while it already serves, calls on such a run see it recovered,
// and the daemon does not start when its run store cannot be read.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include <nlohmann/json.hpp>

#include "quarv-engine/grpcserver/quarvserver.h"
#include "quarv-engine/grpcserver/server.h"
#include "quarv-engine/message/message.h"
#include "quarv-engine/run/collection.h"
#include "quarv-engine/testsupport/testsupport.h"

namespace lumetra::recovery {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

class DaemonStartTest : public ::testing::Test {
 protected:
  testsupport::TempDir dir_{"recovery-daemon"};
  testsupport::ScopedEnv home_{"HOME", dir_.path()};
  testsupport::ScopedEnv config_home_{"XDG_CONFIG_HOME", dir_ / "config"};
  testsupport::ScopedEnv data_home_{"XDG_DATA_HOME", dir_ / "data"};
  testsupport::ScopedEnv state_home_{"XDG_STATE_HOME", dir_ / "state"};
  testsupport::ScopedEnv config_dir_{"QUVEXD_CONFIG_DIR", std::nullopt};

  grpcserver::GrpcServerConfig Config(const Context& ctx) {
    grpcserver::GrpcServerConfig c;
    c.Host = "127.0.0.1";
    c.Port = 0;
    c.DataDirectory = dir_ / "data/quvexd";
    c.LogLevel = "info";
    c.LogPath = dir_ / "daemon.log";
    c.ADBPath = "adb";
    c.ConfigDirectory = dir_ / "config/quvexd";
    c.ConfigFile = dir_ / "config/quvexd/quvex.yml";
    c.RunContext = [ctx] { return ctx; };
    return c;
  }
};

std::string ReadResult(const std::string& metadata) {
  std::ifstream in(metadata);
  std::stringstream ss;
  ss << in.rdbuf();
  auto j = nlohmann::json::parse(ss.str(), nullptr, false);
  return j.is_discarded() ? "" : j.value("run.result", "");
}

TEST_F(DaemonStartTest, StaleRunIsRecoveredOnceTheDaemonRuns) {
  auto runs = run::RunCollection::NewRunCollectionWithSecondaryPaths(dir_ / "data/quvexd/runs", {});
  ASSERT_TRUE(runs.ok());
  auto builder = (*runs)->RunBuilder();
  ASSERT_TRUE(builder.ok());
  builder->AddComponentWithFlags(cdf::ComponentType{"file", "1.0"}, "tool/perf/0/data.bin",
                                 run::ComponentFlags{true, false});
  cdf::Metadata md;
  md.RunResult = "in_progress";
  md.RecipeName = "recipe";
  auto [id, err] = (*runs)->CreateRun(*builder, md);
  ASSERT_EQ(err, nullptr) << errors::TextOf(err);
  const std::string metadata = (*runs)->GetRunPath(id) + "/metadata.json";

  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  auto result = std::async(std::launch::async, [this, ctx = ctx] {
    grpcserver::GrpcServer server(Config(ctx), query::ListenTCP);
    return server.RunBlocking();
  });
  bool recovered = false;
  for (int i = 0; i < 600 && !recovered; ++i) {
    recovered = ReadResult(metadata) == "failure_incomplete_run";
    if (!recovered && result.wait_for(100ms) == std::future_status::ready) break;
  }
  cancel();
  ASSERT_EQ(result.wait_for(60s), std::future_status::ready);
  EXPECT_EQ(result.get(), nullptr);
  EXPECT_TRUE(recovered);
}

// The start does not wait for the repair: it returns while the repair is
// held up by a run's lock, and calls on that run then wait for its repair
// and answer the repaired state.
TEST_F(DaemonStartTest, TheStartDoesNotWaitForTheRepairButCallsOnTheRunDo) {
  auto runs = run::RunCollection::NewRunCollectionWithSecondaryPaths(dir_ / "data/quvexd/runs", {});
  ASSERT_TRUE(runs.ok());
  auto builder = (*runs)->RunBuilder();
  ASSERT_TRUE(builder.ok());
  cdf::Metadata md;
  md.RunResult = "in_progress";
  md.RecipeName = "recipe";
  auto [id, err] = (*runs)->CreateRun(*builder, md);
  ASSERT_EQ(err, nullptr) << errors::TextOf(err);
  const std::string metadata = (*runs)->GetRunPath(id) + "/metadata.json";

  // Held here, the lock keeps the repair from reading the run (it waits
  // up to 10 s for it); a start that waited for the repair would return
  // only after giving the run up.
  auto held = (*runs)->LockRun(Context::Background(), id);
  ASSERT_TRUE(held.ok());
  auto config = std::make_shared<grpcserver::QuarvServerConfig>();
  config->DataDirectory = dir_ / "data/quvexd";
  config->ConfigFile = dir_ / "config/quvexd/quvex.yml";
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  auto server = grpcserver::NewQuarvServer(ctx, config, "", nullptr);
  ASSERT_TRUE(server.ok()) << errors::TextOf(server.error());
  const std::string at_start = ReadResult(metadata);
  (*held)();
  EXPECT_EQ(at_start, "in_progress") << "the start waited for the repair";

  quarv::GetRunDescriptionRequest req;
  req.mutable_id()->set_value(id.Value);
  quarv::RunDescription desc;
  ASSERT_EQ((*server)->GetRunDescription(Context::Background(), req, &desc), nullptr);
  EXPECT_EQ(desc.metadata().run_result(), "failure_incomplete_run");
  quarv::RunListing listing;
  ASSERT_EQ((*server)->ListRuns(Context::Background(), {}, &listing), nullptr);
  ASSERT_EQ(listing.runs_size(), 1);
  EXPECT_EQ(listing.runs(0).description().metadata().run_result(), "failure_incomplete_run");
  cancel();
}

TEST_F(DaemonStartTest, UnreadableRunStoreStopsTheStart) {
  fs::create_directories(dir_ / "data/quvexd");
  std::ofstream(dir_ / "data/quvexd/runs") << "not a directory";
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  auto result = std::async(std::launch::async, [this, ctx = ctx] {
    grpcserver::GrpcServer server(Config(ctx), query::ListenTCP);
    return server.RunBlocking();
  });
  const bool ended = result.wait_for(60s) == std::future_status::ready;
  cancel();
  ASSERT_TRUE(ended);
  Error err = result.get();
  auto m = message::IsMessage(err);
  ASSERT_TRUE(m) << errors::TextOf(err);
  EXPECT_EQ(m->Code(), "engine.lifecycle.STARTUP_FAILED");
  EXPECT_THAT(errors::TextOf(err), ::testing::HasSubstr("failed to list runs"));
}

}  // namespace
}  // namespace lumetra::recovery

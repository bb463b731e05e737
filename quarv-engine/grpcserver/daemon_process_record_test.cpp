// The handler record of a real `quvex daemon start --block` process: it
// serves with an extensions directory it cannot make, answers the target
// handlers and a login, renders a stored run into a session that queries,
// listings and closes reach, and stops on Shutdown.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <thread>

#include "api/authproto/auth_service.h"
#include "api/quarvproto/quarv_service.h"
#include "quarv-cli/cmd/cliversion/process_test_support.h"
#include "quarv-engine/grpcserver/daemon_testsupport.h"
#include "quarv-engine/message/grpcmsg/grpcmsg.h"
#include "quarv-engine/run/collection.h"
#include "quarv-engine/testsupport/net.h"
#include "quarv-engine/testsupport/testsupport.h"
#include "quarv-engine/tlsconfig/tlsconfig.h"

namespace lumetra::grpcserver {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using namespace std::chrono_literals;

// A TLS channel to the daemon of `home` on `port`, once its authority
// exists; null when it never appears.
std::shared_ptr<grpc::Channel> ChannelToDaemon(processtest::Sandbox& home, int port) {
  auto [wait_ctx, cancel_wait] = Context::WithTimeout(Context::Background(), 60s);
  Error waited = tlsconfig::WaitForAuthority(wait_ctx, home.ConfigDir(), 20ms);
  cancel_wait();
  if (waited) return nullptr;
  auto manager = tlsconfig::NewManager(home.ConfigDir());
  auto cert = (*manager)->GenerateClientCertificate("record test");
  auto creds = tlsconfig::NewClientCredentials("127.0.0.1", *(*manager)->RootCertificatePEM(), *cert);
  grpc::ChannelArguments chargs;
  tlsconfig::ApplyServerName(*creds, &chargs);
  return grpc::CreateCustomChannel("127.0.0.1:" + std::to_string(port), tlsconfig::GrpcChannelCredentials(*creds),
                                   chargs);
}

TEST(DaemonProcessRecord, ServesTargetsAndLoginsAndStopsOnShutdown) {
  processtest::Sandbox home;
  const int port = testsupport::FreePort();
  // Where the extensions directory would go is a plain file.
  testsupport::WriteFile(home.Join("blocked"), "a file, not a directory");
  fs::create_directories(home.Join("tools"));
  fs::create_directories(home.Join("data/tessand/runs"));
  const std::map<std::string, std::string> env = {{"QUVEXD_DATA_DIR", home.Join("blocked/quvexd")},
                                                  {"QUVEXD_ENABLE_RERENDERING", "true"},
                                                  {"QUVEXD_ENABLE_SECONDARY_RUN_PATHS", "true"}};
  const std::string out = home.Join("quvex.out");
  const pid_t pid = home.Spawn(QUVEX_BINARY,
                               {"daemon", "start", "--block", "-p", std::to_string(port), "--log-level", "debug",
                                "--log-file", home.Join("daemon.log"), "--data-dir", home.Join("runsroot"),
                                "--deployment-tools-dir", home.Join("tools")},
                               out, env);

  auto ch = ChannelToDaemon(home, port);
  ASSERT_NE(ch, nullptr) << testsupport::ReadFile(out);
  quarvproto::QuarvClient quarv(std::make_shared<rpc::ClientConn>(
      ch, std::vector<rpc::UnaryClientInterceptor>{message::ErrorHandlingClientInterceptor}));
  ASSERT_EQ(testing::WaitUntilAnswering(*ch, quarv, 60s), "")
      << testsupport::ReadFile(out) << testsupport::ReadFile(home.Join("daemon.log"));
  EXPECT_THAT(testsupport::ReadFile(home.Join("daemon.log")), HasSubstr("failed to ensure extensions directory exists"));

  quarv::SetAdbPathRequest adb;
  EXPECT_TRUE(quarv.SetAdbPath(Context::Background(), adb).ok());

  quarv::Target local;
  local.mutable_local_config();
  quarv::TargetTestRequest test;
  *test.mutable_target() = local;
  auto tested = quarv.TargetTest(Context::Background(), test);
  ASSERT_TRUE(tested.ok()) << errors::TextOf(tested.error());
  EXPECT_EQ(tested->connection().status(), quarv::CONNECTION_STATUS_OK)
      << errors::TextOf(message::ReconstructFromChain(tested->connection().error()));

  authproto::AuthClient auth(std::make_shared<rpc::ClientConn>(ch));
  auto login = auth.TargetLogin(Context::Background());
  ASSERT_TRUE(login.ok());
  auth::TargetLoginClientMessage req;
  *req.mutable_request()->mutable_target() = local;
  ASSERT_EQ((*login)->Send(req), nullptr);
  auto resp = (*login)->Recv();
  ASSERT_TRUE(resp.ok()) << errors::TextOf(resp.error());
  EXPECT_EQ(resp->response().return_code(), quarv::SUCCESS);
  (void)(*login)->CloseSend();
  EXPECT_FALSE((*login)->Recv().ok());

  auto shut = quarv.Shutdown(Context::Background(), {});
  EXPECT_TRUE(shut.ok()) << errors::TextOf(shut.error());
  EXPECT_EQ(processtest::Sandbox::WaitExit(pid, 30s), 0) << testsupport::ReadFile(out);
}

// A finished run in `runs_dir` with the target information files.
std::string MakeTargetInfoRun(const std::string& runs_dir) {
  auto runs = run::RunCollection::NewRunCollectionWithSecondaryPaths(runs_dir, {});
  EXPECT_TRUE(runs.ok());
  if (!runs.ok()) return "";
  auto builder = (*runs)->RunBuilder();
  EXPECT_TRUE(builder.ok());
  builder->AddComponent(cdf::ComponentType{cdf::kMetadataComponentName, cdf::kMetadataSchemaVersion},
                        cdf::kMetadataFileName);
  const std::string dir = "collector/cr-collect-target-info/cr-collect-target-info-";
  const std::map<std::string, std::pair<std::string, std::string>> files = {
      {"os", {"1.1.0", R"({"os_description":"Ubuntu","kernel_version":"6.8"})"}},
      {"cluster", {"1.0", "[]"}},
      {"cpus", {"1.0", R"([{"core_number":0,"cluster_id":0,"midr":"m","name":"A"}])"}}};
  for (const auto& [word, f] : files)
    builder->AddComponent(cdf::ComponentType{"cr-collect-target-info-" + word, f.first}, dir + word + ".json");
  cdf::Metadata md;
  md.Name = "run";
  md.EngineVersion = "1.0.0";
  md.RecipeName = "demo";
  md.RunResult = "success";
  auto [id, err] = (*runs)->CreateRun(*builder, md);
  EXPECT_EQ(err, nullptr) << errors::TextOf(err);
  for (const auto& [word, f] : files)
    testsupport::WriteFile((*runs)->GetRunPath(id) + "/" + dir + word + ".json", f.second);
  return id.Value;
}

// `quvex daemon start --block` on `port` with the runs of `home`/runsroot,
// logging to `home`/daemon.log; what it prints goes to `out`.
pid_t StartDaemon(processtest::Sandbox& home, int port, const std::string& out) {
  return home.Spawn(QUVEX_BINARY,
                    {"daemon", "start", "--block", "-p", std::to_string(port), "--log-file", home.Join("daemon.log"),
                     "--data-dir", home.Join("runsroot"), "--deployment-tools-dir", home.Join("tools")},
                    out, {});
}

TEST(DaemonProcessRecord, RendersQueriesListsAndClosesSessions) {
  processtest::Sandbox home;
  const int port = testsupport::FreePort();
  fs::create_directories(home.Join("tools"));
  const std::string run_id = MakeTargetInfoRun(home.Join("runsroot/runs"));
  ASSERT_FALSE(run_id.empty());
  const std::string out = home.Join("quvex.out");
  const pid_t pid = StartDaemon(home, port, out);
  auto ch = ChannelToDaemon(home, port);
  ASSERT_NE(ch, nullptr) << testsupport::ReadFile(out);
  quarvproto::QuarvClient quarv(std::make_shared<rpc::ClientConn>(
      ch, std::vector<rpc::UnaryClientInterceptor>{message::ErrorHandlingClientInterceptor},
      std::vector<rpc::StreamClientInterceptor>{message::ErrorHandlingClientStreamInterceptor}));
  ASSERT_EQ(testing::WaitUntilAnswering(*ch, quarv, 60s), "")
      << testsupport::ReadFile(out) << testsupport::ReadFile(home.Join("daemon.log"));

  // The engine's own target-information renderer over the stored run.
  quarv::InvokeRenderRequest invoke;
  invoke.mutable_content()->add_runs()->set_value(run_id);
  invoke.add_renderer_config()->set_renderer("TargetInfoRenderer");
  auto invoked = quarv.InvokeRender(Context::Background(), invoke);
  ASSERT_TRUE(invoked.ok()) << errors::TextOf(invoked.error());
  ASSERT_EQ(invoked->invocation_statuses_size(), 1);
  EXPECT_TRUE(invoked->invocation_statuses(0).has_success()) << invoked->DebugString();
  const std::string sid = invoked->session_id();
  ASSERT_FALSE(sid.empty());

  quarv::QueryRequest q;
  q.set_session_id(sid);
  q.set_query_sql("SELECT os_description, kernel_version FROM target_info_os");
  q.set_table_format(quarv::PROTOBUF_STRUCT);
  auto stream = quarv.Query(Context::Background(), q);
  ASSERT_TRUE(stream.ok());
  std::vector<quarv::QueryResponse> got;
  for (auto m = (*stream)->Recv(); m.ok(); m = (*stream)->Recv()) got.push_back(*m);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].description().command(), q.query_sql());
  EXPECT_EQ(got[1].chunk().struct_chunk().rows(0).fields().at("os_description").string_value(), "Ubuntu");

  auto listing = quarv.ListRenders(Context::Background(), {});
  ASSERT_TRUE(listing.ok()) << errors::TextOf(listing.error());
  ASSERT_EQ(listing->sessions_size(), 1);
  EXPECT_EQ(listing->sessions(0).session_id(), sid);
  EXPECT_EQ(listing->db_instances_size(), 1);

  // The run's recipe is not installed: the summary's render cannot be
  // prepared, and nothing is left open.
  quarv::RunSummaryBundleRequest bundle;
  bundle.mutable_run_id()->set_value(run_id);
  EXPECT_FALSE(quarv.GetRunSummaryBundle(Context::Background(), bundle).ok());
  auto missing = quarv.GetRunSummaryBundle(Context::Background(), {});
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(message::IsMessage(missing.error())->Code(), "engine.grpcserver.api_quarv_insights.RUN_ID_REQUIRED");

  quarv::CloseRenderRequest close;
  close.set_session_id(sid);
  EXPECT_TRUE(quarv.CloseRender(Context::Background(), close).ok());
  auto again = quarv.CloseRender(Context::Background(), close);
  ASSERT_FALSE(again.ok());
  EXPECT_THAT(errors::TextOf(again.error()), HasSubstr("session with id '" + sid + "' does not exist"));
  auto empty = quarv.ListRenders(Context::Background(), {});
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(empty->sessions_size(), 0);

  // A session left open is closed by Shutdown.
  ASSERT_TRUE(quarv.InvokeRender(Context::Background(), invoke).ok());
  EXPECT_TRUE(quarv.Shutdown(Context::Background(), {}).ok());
  EXPECT_EQ(processtest::Sandbox::WaitExit(pid, 30s), 0) << testsupport::ReadFile(out);
  // One close by CloseRender, one by Shutdown.
  const std::string log = testsupport::ReadFile(home.Join("daemon.log"));
  size_t closes = 0;
  for (size_t at = log.find("closing render session"); at != std::string::npos;
       at = log.find("closing render session", at + 1))
    ++closes;
  EXPECT_EQ(closes, 2u) << log;
}

// A client that tried the port before the daemon listened is served once it
// does. Its channel stays failed after the refusal, so calls alone would
// leave the next attempts' handshakes to the framework's slow background
// poller, and the daemon would drop each of them.
TEST(DaemonProcessRecord, AClientRefusedBeforeTheDaemonListensIsServedOnceItDoes) {
  processtest::Sandbox home;
  const int port = testsupport::FreePort();
  fs::create_directories(home.Join("tools"));
  // The authority is made first, so that the client's channel can be.
  auto manager = tlsconfig::NewManager(home.ConfigDir());
  ASSERT_TRUE(manager.ok()) << errors::TextOf(manager.error());
  ASSERT_TRUE((*manager)->GenerateServerCredentials("127.0.0.1").ok());
  auto ch = ChannelToDaemon(home, port);
  ASSERT_NE(ch, nullptr);
  quarvproto::QuarvClient quarv(std::make_shared<rpc::ClientConn>(
      ch, std::vector<rpc::UnaryClientInterceptor>{message::ErrorHandlingClientInterceptor}));
  {
    auto [c, cancel] = Context::WithTimeout(Context::Background(), 2s);
    auto refused = quarv.GetVersion(c, {});
    cancel();
    ASSERT_FALSE(refused.ok()) << "something answers on the port before the daemon starts";
  }
  const std::string out = home.Join("quvex.out");
  const pid_t pid = StartDaemon(home, port, out);
  ASSERT_EQ(testing::WaitUntilAnswering(*ch, quarv, 60s), "")
      << testsupport::ReadFile(out) << testsupport::ReadFile(home.Join("daemon.log"));
  EXPECT_TRUE(quarv.Shutdown(Context::Background(), {}).ok());
  EXPECT_EQ(processtest::Sandbox::WaitExit(pid, 30s), 0) << testsupport::ReadFile(out);
}

}  // namespace
}  // namespace lumetra::grpcserver

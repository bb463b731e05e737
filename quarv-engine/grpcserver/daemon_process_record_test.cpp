// The handler record of a real `quvex daemon start --block` process: it
// serves with an extensions directory it cannot make, answers the target
// handlers and a login, and stops on Shutdown.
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
#include "quarv-engine/message/grpcmsg/grpcmsg.h"
#include "quarv-engine/testsupport/net.h"
#include "quarv-engine/testsupport/testsupport.h"
#include "quarv-engine/tlsconfig/tlsconfig.h"

namespace lumetra::grpcserver {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using namespace std::chrono_literals;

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

  const std::string config_dir = home.ConfigDir();
  auto [wait_ctx, cancel_wait] = Context::WithTimeout(Context::Background(), 60s);
  ASSERT_EQ(tlsconfig::WaitForAuthority(wait_ctx, config_dir, 20ms), nullptr) << testsupport::ReadFile(out);
  cancel_wait();
  auto manager = tlsconfig::NewManager(config_dir);
  auto cert = (*manager)->GenerateClientCertificate("record test");
  auto creds = tlsconfig::NewClientCredentials("127.0.0.1", *(*manager)->RootCertificatePEM(), *cert);
  grpc::ChannelArguments chargs;
  tlsconfig::ApplyServerName(*creds, &chargs);
  auto ch = grpc::CreateCustomChannel("127.0.0.1:" + std::to_string(port), tlsconfig::GrpcChannelCredentials(*creds),
                                      chargs);
  quarvproto::QuarvClient quarv(std::make_shared<rpc::ClientConn>(
      ch, std::vector<rpc::UnaryClientInterceptor>{message::ErrorHandlingClientInterceptor}));
  bool up = false;
  for (int i = 0; i < 600 && !up; ++i) {
    auto [c, cancel] = Context::WithTimeout(Context::Background(), 2s);
    up = quarv.GetVersion(c, {}).ok();
    cancel();
    if (!up) std::this_thread::sleep_for(50ms);
  }
  ASSERT_TRUE(up) << testsupport::ReadFile(out);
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

}  // namespace
}  // namespace lumetra::grpcserver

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
#include "quarv-engine/grpcserver/targetconversion.h"
#include "quarv-engine/message/grpcmsg/grpcmsg.h"
#include "quarv-engine/testsupport/net.h"
#include "quarv-engine/testsupport/testsupport.h"
#include "quarv-engine/tlsconfig/tlsconfig.h"

extern char** environ;

namespace lumetra::grpcserver {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using namespace std::chrono_literals;

TEST(DaemonProcessRecord, ServesTargetsAndLoginsAndStopsOnShutdown) {
  testsupport::TempDir home("grpcserver-quvex");
  const int port = testsupport::FreePort();
  // Where the extensions directory would go is a plain file.
  home.Write("blocked", "a file, not a directory");
  home.Mkdir("tools");
  home.Mkdir("data/tessand/runs");

  std::map<std::string, std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string entry = *e;
    auto eq = entry.find('=');
    if (eq == std::string::npos) continue;
    std::string name = entry.substr(0, eq);
    if (name.rfind("QUVEXD_", 0) == 0 || name.rfind("XDG_", 0) == 0) continue;
    env[name] = entry.substr(eq + 1);
  }
  env["HOME"] = home.path();
  env["XDG_CONFIG_HOME"] = home / "config";
  env["XDG_DATA_HOME"] = home / "data";
  env["XDG_STATE_HOME"] = home / "state";
  env["QUVEXD_DATA_DIR"] = home / "blocked/quvexd";
  env["QUVEXD_ENABLE_RERENDERING"] = "true";
  env["QUVEXD_ENABLE_SECONDARY_RUN_PATHS"] = "true";
  std::vector<std::string> env_text;
  for (const auto& [k, v] : env) env_text.push_back(k + "=" + v);
  std::vector<std::string> args = {QUVEX_BINARY, "daemon", "start", "--block", "-p", std::to_string(port),
                                   "--log-level", "debug", "--log-file", home / "daemon.log",
                                   "--data-dir", home / "runsroot", "--deployment-tools-dir", home / "tools"};
  const std::string out = home / "quvex.out";
  pid_t pid = ::fork();
  if (pid == 0) {
    int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ::dup2(fd, 1);
    ::dup2(fd, 2);
    int null = ::open("/dev/null", O_RDONLY);
    ::dup2(null, 0);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);
    ::execve(QUVEX_BINARY, argv.data(), envp.data());
    ::_exit(127);
  }
  struct Reaper {
    pid_t pid;
    bool done = false;
    ~Reaper() {
      if (!done) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
      }
    }
  } reaper{pid};

  const std::string config_dir = home / "config/quvexd";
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
  EXPECT_THAT(testsupport::ReadFile(home / "daemon.log"), HasSubstr("failed to ensure extensions directory exists"));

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
  int st = 0;
  bool exited = false;
  for (int i = 0; i < 1500 && !exited; ++i) {
    exited = ::waitpid(pid, &st, WNOHANG) == pid;
    if (!exited) std::this_thread::sleep_for(20ms);
  }
  ASSERT_TRUE(exited) << testsupport::ReadFile(out);
  reaper.done = true;
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << testsupport::ReadFile(out);
}

}  // namespace
}  // namespace lumetra::grpcserver

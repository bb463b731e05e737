// The MCP client handlers of a real `quvex daemon start --block` process: it
// registers its own executable's "mcp start" with a client found on PATH; and
// the installer against the real command lines of two AI clients.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <thread>

#include <nlohmann/json.hpp>

#include "api/quarvproto/quarv_service.h"
#include "quarv-cli/cmd/cliversion/process_test_support.h"
#include "quarv-engine/grpcserver/daemon_testsupport.h"
#include "quarv-engine/mcpclientinstaller/manager.h"
#include "quarv-engine/message/grpcmsg/grpcmsg.h"
#include "quarv-engine/testsupport/net.h"
#include "quarv-engine/testsupport/testsupport.h"
#include "quarv-engine/tlsconfig/tlsconfig.h"

namespace lumetra::grpcserver {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(DaemonProcessMCPClients, RegistersTheRealExecutableWithCursor) {
  processtest::Sandbox home;
  const int port = testsupport::FreePort();
  fs::create_directories(home.Join("tools"));
  const std::string cursor = home.Join("bin/cursor");
  fs::create_directories(home.Join("bin"));
  testsupport::WriteFile(cursor, "#!/bin/sh\nexit 0\n");
  ::chmod(cursor.c_str(), 0755);
  const std::string out = home.Join("quvex.out");
  const pid_t pid = home.Spawn(QUVEX_BINARY,
                               {"daemon", "start", "--block", "-p", std::to_string(port), "--log-file",
                                home.Join("daemon.log"), "--data-dir", home.Join("runsroot"),
                                "--deployment-tools-dir", home.Join("tools")},
                               out, {{"PATH", home.Join("bin") + ":/usr/bin:/bin"}});

  auto [wait_ctx, cancel_wait] = Context::WithTimeout(Context::Background(), 60s);
  ASSERT_EQ(tlsconfig::WaitForAuthority(wait_ctx, home.ConfigDir(), 20ms), nullptr) << testsupport::ReadFile(out);
  cancel_wait();
  auto manager = tlsconfig::NewManager(home.ConfigDir());
  auto cert = (*manager)->GenerateClientCertificate("mcp test");
  auto creds = tlsconfig::NewClientCredentials("127.0.0.1", *(*manager)->RootCertificatePEM(), *cert);
  grpc::ChannelArguments chargs;
  tlsconfig::ApplyServerName(*creds, &chargs);
  auto ch = grpc::CreateCustomChannel("127.0.0.1:" + std::to_string(port), tlsconfig::GrpcChannelCredentials(*creds),
                                      chargs);
  quarvproto::QuarvClient quarv(std::make_shared<rpc::ClientConn>(
      ch, std::vector<rpc::UnaryClientInterceptor>{message::ErrorHandlingClientInterceptor}));
  ASSERT_EQ(testing::WaitUntilAnswering(*ch, quarv, 60s), "") << testsupport::ReadFile(out);

  const std::string exe = fs::canonical(QUVEX_BINARY).string();
  auto listing = quarv.ListMCPClients(Context::Background(), {});
  ASSERT_TRUE(listing.ok()) << errors::TextOf(listing.error());
  EXPECT_EQ(listing->server().name(), "orvane-lumetra");
  EXPECT_EQ(listing->server().command(), exe);
  EXPECT_EQ(listing->clients_size(), 6);

  quarv::InstallMCPClientRequest req;
  req.set_client_id("cursor");
  auto installed = quarv.InstallMCPClient(Context::Background(), req);
  ASSERT_TRUE(installed.ok()) << errors::TextOf(installed.error());
  EXPECT_EQ(installed->outcome(), quarv::MCP_CLIENT_INSTALL_OUTCOME_INSTALLED);
  EXPECT_EQ(installed->status().executable_path(), cursor);
  auto doc = nlohmann::json::parse(testsupport::ReadFile(home.Join(".cursor/mcp.json")));
  EXPECT_EQ(doc["mcpServers"]["orvane-lumetra"],
            nlohmann::json({{"command", exe}, {"args", {"mcp", "start"}}}));

  auto shut = quarv.Shutdown(Context::Background(), {});
  EXPECT_TRUE(shut.ok()) << errors::TextOf(shut.error());
  EXPECT_EQ(processtest::Sandbox::WaitExit(pid, 30s), 0) << testsupport::ReadFile(out);
}

}  // namespace
}  // namespace lumetra::grpcserver

namespace lumetra::grpcserver {
namespace {

namespace mci = mcpclientinstaller;

// The program `name` of the npm packages the tests use, or "".
std::string NodeProgram(const std::string& name) {
  std::vector<std::string> dirs = {LUM_NODE_MODULES};
  if (const char* extra = std::getenv("NODE_PATH")) {
    std::string s = extra;
    size_t start = 0;
    while (start <= s.size()) {
      size_t e = s.find(':', start);
      if (e == std::string::npos) e = s.size();
      if (e > start) dirs.push_back(s.substr(start, e - start));
      start = e + 1;
    }
  }
  for (const auto& d : dirs) {
    const std::string p = d + "/.bin/" + name;
    if (::access(p.c_str(), X_OK) == 0) return p;
  }
  return "";
}

// The processes of `exe` running "mcp start" or "daemon start" whose HOME is
// `home`, as "pid: command line".
std::vector<std::string> ServersOfHome(const std::string& exe, const std::string& home) {
  std::vector<std::string> found;
  for (const auto& e : fs::directory_iterator("/proc")) {
    const std::string pid = e.path().filename();
    if (pid.empty() || !std::isdigit(static_cast<unsigned char>(pid[0]))) continue;
    std::string cmdline = testsupport::ReadFile(e.path() / "cmdline");
    std::string environ = testsupport::ReadFile(e.path() / "environ");
    if (cmdline.empty()) continue;  // gone meanwhile, or a zombie
    const bool ours = cmdline.rfind(exe + '\0', 0) == 0;
    const bool server = cmdline.find(std::string("\0mcp\0start", 11)) != std::string::npos ||
                        cmdline.find(std::string("\0daemon\0start", 14)) != std::string::npos;
    const bool this_home = ('\0' + environ).find('\0' + std::string("HOME=") + home + '\0') != std::string::npos;
    if (ours && server && this_home) {
      std::replace(cmdline.begin(), cmdline.end(), '\0', ' ');
      found.push_back(pid + ": " + cmdline);
    }
  }
  return found;
}

// Waits up to `limit` for ServersOfHome to come back empty; the last answer.
std::vector<std::string> ServersOfHomeAfter(const std::string& exe, const std::string& home,
                                            std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  auto left = ServersOfHome(exe, home);
  while (!left.empty() && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(20ms);
    left = ServersOfHome(exe, home);
  }
  return left;
}

// The real command lines of Claude Code and Codex (when installed), with a temporary HOME
// (under /tmp, where Codex warns on standard error), register the real quvex,
// read it back as configured and remove it.
TEST(RealAIClients, RegisterReadAndRemoveTheRealExecutable) {
  const std::map<std::string, std::string> programs = {{"claude", NodeProgram("claude")},
                                                       {"codex", NodeProgram("codex")}};
  for (const auto& [name, path] : programs) {
    // The two clients weigh about 700 MB, so the set-up does not fetch them:
    //   npm install --prefix .deps/node @anthropic-ai/claude-code@2.1.351 @openai/codex@0.177.3
    if (path.empty()) GTEST_SKIP() << "the npm package of " << name << " is not installed in .deps/node";
  }
  testsupport::TempDir home("mcp-real-clients");
  testsupport::ScopedEnv home_env("HOME", home.path());
  testsupport::ScopedEnv codex_home("CODEX_HOME", std::nullopt);
  testsupport::ScopedEnv path_env("PATH", fs::path(programs.at("codex")).parent_path().string() + ":/usr/bin:/bin");
  // The registered server's files go below HOME.
  testsupport::ScopedEnv config_env("XDG_CONFIG_HOME", std::nullopt);
  testsupport::ScopedEnv data_env("XDG_DATA_HOME", std::nullopt);
  testsupport::ScopedEnv state_env("XDG_STATE_HOME", std::nullopt);
  // Claude Code checks a server only from a folder it trusts, which the home
  // folder is; the client commands run in the test's working directory.
  struct WorkIn {
    fs::path old = fs::current_path();
    explicit WorkIn(const std::string& dir) { fs::current_path(dir); }
    ~WorkIn() { fs::current_path(old); }
  } work_in(home.path());
  const std::string exe = fs::canonical(QUVEX_BINARY).string();
  auto lookup = [&](const std::string& c) -> Result<std::string> {
    auto it = programs.find(c);
    if (it == programs.end()) return errors::New(c + " not found");
    return it->second;
  };
  auto mgr = mci::NewWithConfig("orvane-lumetra", exe, {"mcp", "start"}, home.path(), "linux", nullptr, lookup,
                                nullptr, nullptr);
  ASSERT_TRUE(mgr.ok());
  for (const std::string id : {"claude-code", "codex"}) {
    SCOPED_TRACE(id);
    auto before = (*mgr)->Status(Context::Background(), id);
    ASSERT_TRUE(before.ok());
    EXPECT_TRUE(before->Detected);
    EXPECT_EQ(before->State, mci::kStateNotConfigured) << errors::TextOf(before->Err);
    EXPECT_EQ(before->Err, nullptr) << errors::TextOf(before->Err);
    auto in = (*mgr)->Install(Context::Background(), id);
    ASSERT_TRUE(in.ok()) << errors::TextOf(in.error());
    EXPECT_EQ(in->Outcome, mci::kInstalled);
    // A client's check that hung would be ended by the command timeout and
    // leave the state unconfirmed.
    auto configured = (*mgr)->Status(Context::Background(), id);
    ASSERT_TRUE(configured.ok());
    EXPECT_EQ(configured->State, mci::kStateConfigured) << errors::TextOf(configured->Err);
    if (id == "claude-code") {
      // Claude Code's `mcp get` started the registered server to check it (its
      // log file is the trace); neither that server nor its private daemon
      // outlives the call.
      const fs::path logs = home.Join(".local/state/quvexd");
      EXPECT_TRUE(fs::exists(logs) && !fs::is_empty(logs)) << "claude did not start " << exe;
    }
    EXPECT_EQ(ServersOfHomeAfter(exe, home.path(), 2s), std::vector<std::string>{});
    auto again = (*mgr)->Install(Context::Background(), id);
    ASSERT_TRUE(again.ok()) << errors::TextOf(again.error());
    EXPECT_EQ(again->Outcome, mci::kAlreadyConfigured);
    auto out = (*mgr)->Uninstall(Context::Background(), id);
    ASSERT_TRUE(out.ok()) << errors::TextOf(out.error());
    EXPECT_EQ(out->Outcome, mci::kRemoved);
    EXPECT_EQ((*mgr)->Status(Context::Background(), id)->State, mci::kStateNotConfigured);
  }
}

}  // namespace
}  // namespace lumetra::grpcserver

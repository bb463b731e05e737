// The MCP client handlers of a real `quvex daemon start --block` process: it
// registers its own executable's "mcp start" with a client found on PATH.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <set>
#include <thread>

#include <nlohmann/json.hpp>

#include "api/quarvproto/quarv_service.h"
#include "quarv-cli/cmd/cliversion/process_test_support.h"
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
  bool up = false;
  for (int i = 0; i < 600 && !up; ++i) {
    auto [c, cancel] = Context::WithTimeout(Context::Background(), 2s);
    up = quarv.GetVersion(c, {}).ok();
    cancel();
    if (!up) std::this_thread::sleep_for(50ms);
  }
  ASSERT_TRUE(up) << testsupport::ReadFile(out);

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

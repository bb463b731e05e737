#pragma once
// A daemon served in the test's process over real TLS on loopback, with the
// engine's own handler record and its own user directories (HOME and the
// XDG directories under one temporary folder), and clients of both services.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <thread>

#include "api/authproto/auth_service.h"
#include "api/quarvproto/quarv_service.h"
#include "quarv-engine/grpcserver/server.h"
#include "quarv-engine/message/grpcmsg/grpcmsg.h"
#include "quarv-engine/message/message.h"
#include "quarv-engine/scriptutils/interpreter.h"
#include "quarv-engine/testsupport/net.h"
#include "quarv-engine/testsupport/testsupport.h"
#include "quarv-engine/tlsconfig/tlsconfig.h"

namespace lumetra::grpcserver::testing {

using namespace std::chrono_literals;

// Empty once the daemon behind `channel` answers GetVersion within `limit`;
// otherwise the last error (or the reason the wait ended). `ended` is asked
// between attempts and ends the wait when it says the daemon has stopped.
//
// The channel is connected by waiting on it, not by calls alone: once an
// attempt has found nothing listening, the channel stays failed until it is
// ready, so a call fails at once and nothing of this process reads the
// sockets of the next attempts but the framework's background poller. That
// one wakes every five seconds, and the daemon drops a handshake it has
// waited on that long, so a loop of calls alone never connects.
inline std::string WaitUntilAnswering(grpc::Channel& channel, const quarvproto::QuarvClient& quarv,
                                      std::chrono::milliseconds limit,
                                      const std::function<bool()>& ended = nullptr) {
  const auto end = std::chrono::steady_clock::now() + limit;
  std::string last = "the daemon never answered";
  while (std::chrono::steady_clock::now() < end) {
    const auto slice = std::min(std::chrono::steady_clock::now() + 2s, end);
    channel.WaitForConnected(std::chrono::system_clock::now() +
                             std::chrono::duration_cast<std::chrono::system_clock::duration>(
                                 slice - std::chrono::steady_clock::now()));
    auto [c, cancel] = Context::WithTimeout(Context::Background(), 2s);
    auto got = quarv.GetVersion(c, {});
    cancel();
    if (got.ok()) return "";
    last = errors::TextOf(got.error());
    if (ended && ended()) return "the daemon ended: " + last;
  }
  return last;
}

class TestDaemon {
 public:
  // `configure` may change the start configuration before the start.
  explicit TestDaemon(const std::function<void(GrpcServerConfig&)>& configure = nullptr)
      : dir("grpcserver-daemon"),
        home_(std::make_unique<testsupport::ScopedEnv>("HOME", dir.path())),
        config_home_(std::make_unique<testsupport::ScopedEnv>("XDG_CONFIG_HOME", dir / "config")),
        data_home_(std::make_unique<testsupport::ScopedEnv>("XDG_DATA_HOME", dir / "data")),
        state_home_(std::make_unique<testsupport::ScopedEnv>("XDG_STATE_HOME", dir / "state")),
        no_config_dir_(std::make_unique<testsupport::ScopedEnv>("QUVEXD_CONFIG_DIR", std::nullopt)),
        no_data_dir_(std::make_unique<testsupport::ScopedEnv>("QUVEXD_DATA_DIR", std::nullopt)) {
    config.Host = "127.0.0.1";
    config.Port = testsupport::FreePort();
    config.ParallelJobs = 2;
    config.DataDirectory = dir / "data/quvexd";
    config.LogLevel = "debug";
    config.LogPath = dir / "daemon.log";
    config.ADBPath = "adb";
    config.DeploymentToolsDir = dir / "tools";
    config.ConfigDirectory = dir / "config/quvexd";
    config.ConfigFile = dir / "config/quvexd/quvex.yml";
    if (configure) configure(config);
    std::filesystem::create_directories(config.DeploymentToolsDir);
  }
  ~TestDaemon() { Stop(); }

  // Starts serving and waits until GetVersion answers.
  void Start() {
    auto [ctx, cancel] = Context::WithCancel(Context::Background());
    cancel_ = cancel;
    config.RunContext = [ctx = ctx] { return ctx; };
    auto promise = std::make_shared<std::promise<Error>>();
    result_ = promise->get_future();
    auto captured = std::make_shared<std::promise<std::shared_ptr<QuarvServer>>>();
    auto record = captured->get_future();
    runner_ = std::thread([this, promise, captured] {
      GrpcServer server(config, query::ListenTCP);
      server.SetQuarvServerFactory([this, captured](const Context& c, std::shared_ptr<QuarvServerConfig> cfg,
                                                    const std::string& tools, std::function<void()> shutdown) {
        auto s = MakeRecord ? MakeRecord(c, std::move(cfg), tools, std::move(shutdown))
                            : NewQuarvServer(c, std::move(cfg), tools, std::move(shutdown));
        captured->set_value(s.ok() ? *s : nullptr);
        return s;
      });
      promise->set_value(server.RunBlocking());
    });
    if (record.wait_for(60s) == std::future_status::ready) quarv = record.get();
    ASSERT_NE(quarv, nullptr) << "the handler record was not made";
    channel_ = Channel();
    const std::string answered = WaitUntilAnswering(
        *channel_, Quarv(), 60s, [this] { return result_.wait_for(50ms) == std::future_status::ready; });
    ASSERT_EQ(answered, "") << Log();
  }

  // Stops the daemon (a second call does nothing) and returns its result.
  Error Stop() {
    if (!runner_.joinable()) return nullptr;
    if (cancel_) cancel_();
    Error err;
    if (result_.wait_for(60s) == std::future_status::ready) err = result_.get();
    runner_.join();
    // A stopped daemon stops script code for the whole process, as the
    // program ends with it; the next daemon of the test runs scripts again.
    scriptutils::testhooks::ResumeAfterStopAll();
    return err;
  }

  std::shared_ptr<grpc::Channel> Channel() {
    auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 20s);
    EXPECT_EQ(tlsconfig::WaitForAuthority(ctx, config.ConfigDirectory, 20ms), nullptr);
    cancel();
    auto manager = tlsconfig::NewManager(config.ConfigDirectory);
    auto root = (*manager)->RootCertificatePEM();
    auto cert = (*manager)->GenerateClientCertificate("grpcserver test client");
    auto creds = tlsconfig::NewClientCredentials("127.0.0.1", *root, *cert);
    grpc::ChannelArguments args;
    tlsconfig::ApplyServerName(*creds, &args);
    return grpc::CreateCustomChannel("127.0.0.1:" + std::to_string(config.Port),
                                     tlsconfig::GrpcChannelCredentials(*creds), args);
  }
  quarvproto::QuarvClient Quarv() {
    return quarvproto::QuarvClient(std::make_shared<rpc::ClientConn>(
        channel_, std::vector<rpc::UnaryClientInterceptor>{message::ErrorHandlingClientInterceptor}));
  }
  authproto::AuthClient Auth() {
    return authproto::AuthClient(std::make_shared<rpc::ClientConn>(
        channel_, std::vector<rpc::UnaryClientInterceptor>{message::ErrorHandlingClientInterceptor},
        std::vector<rpc::StreamClientInterceptor>{message::ErrorHandlingClientStreamInterceptor}));
  }
  std::string Log() const { return testsupport::ReadFile(config.LogPath); }

  testsupport::TempDir dir;
  GrpcServerConfig config;
  std::shared_ptr<QuarvServer> quarv;
  // Makes the handler record in place of NewQuarvServer when set.
  std::function<Result<std::shared_ptr<QuarvServer>>(const Context&, std::shared_ptr<QuarvServerConfig>,
                                                     const std::string&, std::function<void()>)>
      MakeRecord;

 private:
  std::unique_ptr<testsupport::ScopedEnv> home_, config_home_, data_home_, state_home_, no_config_dir_, no_data_dir_;
  Context::CancelFunc cancel_;
  std::future<Error> result_;
  std::thread runner_;
  std::shared_ptr<grpc::Channel> channel_;
};

// The catalogue key of an error, or a text saying there is none.
inline std::string Code(const Error& e) {
  auto m = message::IsMessage(e);
  return m ? m->Code() : "(no message: " + errors::TextOf(e) + ")";
}

// Whether a catalogue key occurs anywhere in an error's tree.
inline bool HasCode(const Error& e, const std::string& key) {
  return errors::Walk(e, [&](const Error& node) {
    auto m = message::IsMessage(node);
    return m && m->Code() == key;
  });
}

}  // namespace lumetra::grpcserver::testing

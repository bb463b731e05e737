// The runner around the private daemon with fake start, shutdown and
// session operations, and the fan-out writer.

#include "quarv-cli/cmd/mcp/mcp.h"

#include <gmock/gmock.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <set>
#include <sstream>
#include <thread>

#include "quarv-cli/configstore/configstore.h"
#include "quarv-cli/serverconfig/serverconfig.h"
#include "quarv-engine/logging/logger.h"
#include "quarv-engine/testsupport/childsignals.h"
#include "quarv-engine/testsupport/testsupport.h"

namespace lumetra::mcpcmd {
namespace {

using ::testing::HasSubstr;

class Recorder final : public mcpproto::Writer {
 public:
  explicit Recorder(size_t accept = SIZE_MAX, Error fail = nullptr) : accept_(accept), fail_(std::move(fail)) {}
  Result<size_t> Write(std::string_view data) override {
    if (fail_) return fail_;
    size_t n = std::min(accept_, data.size());
    text.append(data.substr(0, n));
    return n;
  }
  std::string text;

 private:
  size_t accept_;
  Error fail_;
};

TEST(FanoutWriter, WritesToEveryWriterJoinsErrorsAndReportsTheSmallestCount) {
  Recorder a, b(3), c(SIZE_MAX, errors::New("disk full"));
  fanoutWriter all({&a, &b, &c});
  auto r = all.Write("hello");
  ASSERT_FALSE(r.ok());
  EXPECT_THAT(r.error()->Text(), HasSubstr("short write"));
  EXPECT_THAT(r.error()->Text(), HasSubstr("disk full"));
  EXPECT_EQ(a.text, "hello");  // later failures do not keep the first writer from the data
  EXPECT_EQ(b.text, "hel");

  Recorder d, e;
  fanoutWriter fine({&d, &e});
  auto ok = fine.Write("abc");
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(*ok, 3u);
  EXPECT_EQ(d.text + e.text, "abcabc");
  EXPECT_EQ(*fanoutWriter({}).Write("xyz"), 3u);
}

// A session that ends with a given result.
class FakeSession final : public MCPRunner {
 public:
  explicit FakeSession(Error result) : result_(std::move(result)) {}
  Error Run(const Context&, mcpproto::Reader&, mcpproto::Writer&, mcpproto::Writer&) override { return result_; }

 private:
  Error result_;
};

class EmptyReader final : public mcpproto::Reader {
 public:
  Result<size_t> Read(char*, size_t) override { return size_t{0}; }
  Error Close() override { return nullptr; }
};

class Runner : public ::testing::Test {
 protected:
  void SetUp() override {
    configstore::Global().Reset();
    serverconfig::RegisterDefaults(configstore::Global());
  }
  void TearDown() override { configstore::Global().Reset(); }

  struct Outcome {
    Error err;
    bool started = false;
    bool shut_down = false;
    grpcserver::GrpcServerConfig config;
    std::string err_text;  // what reached the error output
  };
  Outcome Run(const Context& ctx, Error session, Error shutdown_err, Error start_err = nullptr) {
    Outcome o;
    engineDaemonRunner r;
    r.startAndConnect = [&](const grpcserver::GrpcServerConfig& c) -> Result<quarvproto::QuarvClient> {
      o.started = true;
      o.config = c;
      if (start_err) return start_err;
      return quarvproto::QuarvClient(std::make_shared<rpc::ClientConn>(
          grpc::CreateChannel("127.0.0.1:1", grpc::InsecureChannelCredentials())));
    };
    r.shutdown = [&](const quarvproto::QuarvClient&) {
      o.shut_down = true;
      return shutdown_err;
    };
    auto fake = std::make_shared<FakeSession>(session);
    r.newProtocol = [fake](const quarvproto::QuarvClient&) { return fake; };
    EmptyReader in;
    Recorder out, err;
    o.err = r.Run(ctx, in, out, err);
    o.err_text = err.text;
    return o;
  }

  testsupport::TempDir home_{"mcp-runner"};
  testsupport::ScopedEnv state_{"XDG_STATE_HOME", home_.path() + "/state"};
  testsupport::ScopedEnv config_{"QUVEXD_CONFIG_DIR", home_.path() + "/config"};
};

TEST_F(Runner, ThePrivateDaemonIsLoopbackOnAReservedPortWithoutHTTP) {
  configstore::Global().SetDefault(serverconfig::kServerPort, int64_t{4242});
  Outcome o = Run(Context::Background(), nullptr, nullptr);
  EXPECT_EQ(o.err, nullptr);
  EXPECT_EQ(o.config.Host, "127.0.0.1");
  EXPECT_GT(o.config.Port, 0);
  EXPECT_NE(o.config.Port, 4242);
  EXPECT_EQ(o.config.HttpPort, 0);
  EXPECT_THAT(o.config.LogPath, HasSubstr(home_.path() + "/state/"));
  EXPECT_TRUE(o.shut_down);
}

TEST_F(Runner, SessionAndShutdownResultsCombineByHowTheSessionEnded) {
  const Error shutdown_failed = errors::New("shutdown failed");
  const Error session_failed = errors::New("session failed");
  struct Case {
    const char* name;
    bool signalled;
    Error session, shutdown;
    std::vector<std::string> want;  // texts the result holds; empty: no error
  };
  const std::vector<Case> cases = {
      {"normal end", false, nullptr, nullptr, {}},
      {"end with failed shutdown", false, nullptr, shutdown_failed, {"shutdown failed"}},
      {"failed session, failed shutdown", false, session_failed, shutdown_failed, {"session failed", "shutdown failed"}},
      {"signal, cancelled session, failed shutdown", true, errors::Canceled(), shutdown_failed, {}},
  };
  for (const auto& c : cases) {
    SignalContext sc = signalCauseContext(Context::Background());
    if (c.signalled) ::raise(SIGTERM);
    if (c.signalled) sc.ctx.Wait();
    Outcome o = Run(sc.ctx, c.session, c.shutdown);
    sc.stop();
    EXPECT_TRUE(o.shut_down) << c.name;
    if (c.want.empty()) {
      EXPECT_EQ(o.err, nullptr) << c.name << ": " << o.err->Text();
    } else {
      ASSERT_NE(o.err, nullptr) << c.name;
      for (const auto& w : c.want) EXPECT_THAT(o.err->Text(), HasSubstr(w)) << c.name;
    }
    if (c.signalled) { EXPECT_EQ(ShutdownCause(sc.ctx)->Text(), kShutdownCause); }
  }
}

TEST_F(Runner, AnUnknownLogLevelFailsBeforeAnyDaemonStartsAndRestoresTheLogger) {
  configstore::Global().SetDefault(serverconfig::kLogLevel, std::string("bogus"));
  const auto level = logging::ProcessLogger()->GetLevel();
  const auto output = logging::ProcessLogger()->GetOutput();
  Outcome o = Run(Context::Background(), nullptr, nullptr);
  ASSERT_NE(o.err, nullptr);
  EXPECT_EQ(o.err->Text(), "unrecognized log level: bogus");
  EXPECT_FALSE(o.started);
  EXPECT_EQ(logging::ProcessLogger()->GetLevel(), level);
  EXPECT_EQ(logging::ProcessLogger()->GetOutput(), output);
}

TEST_F(Runner, ALogFileThatCannotBeOpenedIsAWarningAndTheSessionGoesOn) {
  configstore::Global().SetDefault(serverconfig::kLogFile, std::string("/proc/no-such-dir/mcp.log"));
  configstore::Global().SetDefault(serverconfig::kLogLevel, std::string("debug"));
  Outcome o = Run(Context::Background(), nullptr, nullptr);
  EXPECT_EQ(o.err, nullptr);
  EXPECT_TRUE(o.shut_down);
  EXPECT_THAT(o.err_text, HasSubstr("Warning. Non-fatal error: Could not set log file. Error: "));
  EXPECT_THAT(o.err_text, HasSubstr("\nContinuing...\n"));
  // The process log still reaches the error output.
  EXPECT_THAT(o.err_text, HasSubstr("Engine daemon shutdown complete"));
}

TEST_F(Runner, AFailedStartIsReturnedWithoutShutdown) {
  Outcome o = Run(Context::Background(), nullptr, nullptr, errors::New("cannot start"));
  ASSERT_NE(o.err, nullptr);
  EXPECT_EQ(o.err->Text(), "cannot start");
  EXPECT_FALSE(o.shut_down);
}

// The attached daemon is started from a process of many threads that
// catches SIGTERM and blocks signals on the starting thread (as the command
// does): the daemon's program runs with every signal at its default and none
// blocked, no code of the starter ran in the child before it, and it gets
// what it always got (the null device for input and output, standard error,
// no other descriptor, the sandbox forced on).
TEST(AttachedDaemon, StartsWithDefaultSignalsAndNoCodeOfTheStarter) {
  namespace fs = std::filesystem;
  testsupport::DaemonLikeSignals parent;
  std::promise<void> done;
  std::thread other([seen = done.get_future()] { seen.wait(); });
  auto started = daemonStartAttachedToParent("/bin/sleep", {"1000"});
  done.set_value();
  other.join();
  ASSERT_TRUE(started.ok()) << errors::TextOf(started.error());
  const auto pid = static_cast<pid_t>((*started)->PID());
  const std::string proc = "/proc/" + std::to_string(pid);
  // The status is read once the program runs.
  const fs::path sleep = fs::canonical("/bin/sleep");
  for (;;) {
    std::error_code ec;
    if (fs::read_symlink(proc + "/exe", ec) == sleep) break;
    ASSERT_TRUE(fs::exists(proc)) << "the started program ended";
    ::usleep(1000);
  }
  const auto masks = testsupport::SignalMasksOf(pid);
  ASSERT_TRUE(masks.read);
  EXPECT_EQ(masks.blocked, 0u);
  EXPECT_EQ(masks.ignored, 0u);
  EXPECT_EQ(masks.caught, 0u);
  EXPECT_FALSE(parent.ForkHandlerRan());

  std::set<std::string> fds;
  for (const auto& e : fs::directory_iterator(proc + "/fd")) fds.insert(e.path().filename().string());
  EXPECT_EQ(fds, (std::set<std::string>{"0", "1", "2"}));
  EXPECT_EQ(fs::read_symlink(proc + "/fd/0"), "/dev/null");
  EXPECT_EQ(fs::read_symlink(proc + "/fd/1"), "/dev/null");
  std::ifstream environ_file(proc + "/environ");
  std::stringstream environ_text;
  environ_text << environ_file.rdbuf();
  EXPECT_THAT(environ_text.str(), HasSubstr(std::string("_ENABLE_RENDER_DB_SANDBOX=true") + '\0'));

  EXPECT_EQ((*started)->KillAndWait(), nullptr);
}

}  // namespace
}  // namespace lumetra::mcpcmd

// The link against the real quvex-agent program, started on this host by the
// shipped launch script from a temporary tools tree.
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "quarv-engine/agent/agentconn.h"
#include "quarv-engine/agent/receivefile.h"
#include "quarv-engine/cdf/writablefs.h"
#include "quarv-engine/conductor/execution.h"
#include "quarv-engine/conductor/filesystem.h"
#include "quarv-engine/conductor/platform.h"
#include "quarv-engine/message/message.h"
#include "quarv-engine/testsupport/net.h"
#include "quarv-engine/util/fd/rename.h"
#include "quarv-engine/util/procstat/procstat.h"
#include "tessan-version/versions/versions.h"

extern char** environ;

namespace lumetra::agent {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

class TempDir {
 public:
  TempDir() {
    std::string t = (fs::temp_directory_path() / "agent-real-XXXXXX").string();
    path_ = ::mkdtemp(t.data());
  }
  ~TempDir() { fs::remove_all(path_); }
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& n) const { return path_ + "/" + n; }

 private:
  std::string path_;
};

std::string ReadAll(const std::string& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

bool Alive(pid_t pid) {
  // A process that has exited but is not reaped yet counts as gone.
  return ::kill(pid, 0) == 0 && util::ProcessRuns(pid);
}

bool WaitGone(pid_t pid, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (!Alive(pid)) return true;
    std::this_thread::sleep_for(10ms);
  }
  return !Alive(pid);
}

// A tools tree with the built agent and the launch script, the host as a
// Linux target, and the agents it started (found by their port files).
class RealAgentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    old_tmpdir_ = std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "";
    ::setenv("TMPDIR", ports_.path().c_str(), 1);
    auto p = conductor::buildTargetPlatform("x86_64", "Linux", conductor::kHostGate, &runner_, &fs_);
    ASSERT_TRUE(p.ok());
    platform_ = *p;
    agent_dir_ = GetAgentPath(tools_.path(), "host", platform_);
    ASSERT_FALSE(agent_dir_.empty());
    fs::create_directories(agent_dir_);
    fs::create_symlink(QUVEX_AGENT_BINARY, agent_dir_ + "/quvex-agent");
    fs::copy_file(LAUNCH_SCRIPT, agent_dir_ + "/verify-and-launch.sh");
  }
  void TearDown() override {
    for (pid_t pid : AgentPids()) {
      if (Alive(pid)) ::kill(pid, SIGKILL);
    }
    if (old_tmpdir_.empty()) {
      ::unsetenv("TMPDIR");
    } else {
      ::setenv("TMPDIR", old_tmpdir_.c_str(), 1);
    }
  }

  std::vector<pid_t> AgentPids() const {
    std::vector<pid_t> out;
    for (const auto& e : fs::directory_iterator(ports_.path())) {
      const std::string n = e.path().filename();
      if (n.rfind("quvex-agent_", 0) == 0 && n.ends_with(".port"))
        out.push_back(std::stoi(n.substr(12, n.size() - 12 - 5)));
    }
    return out;
  }
  pid_t OnlyAgent() const {
    auto pids = AgentPids();
    EXPECT_EQ(pids.size(), 1u);
    return pids.empty() ? -1 : pids[0];
  }

  Result<std::shared_ptr<AgentConn>> Connect(ConnectionFactories f = DefaultConnectionFactories()) {
    return NewConnectionCreatorWith(tools_.path(), std::move(f))->NewConnection("this-host", "host", platform_, nullptr);
  }

  TempDir tools_;
  TempDir ports_;
  std::string old_tmpdir_;
  conductor::LocalCommandRunner runner_;
  conductor::genericTargetFilesystem fs_{cdf::HostFileSystem(), cdf::HostFileSystem()};
  conductor::TargetPlatform platform_;
  std::string agent_dir_;
};

TEST_F(RealAgentTest, ConnectsAnswersAndShutsDownOnClose) {
  auto conn = Connect();
  ASSERT_TRUE(conn.ok()) << conn.error()->Text();
  auto v = (*conn)->Client()->GetVersion(Context::Background(), {});
  ASSERT_TRUE(v.ok()) << v.error()->Text();
  EXPECT_EQ(v->version(), versions::EffectiveVersionString());
  EXPECT_EQ(v->version(), "1.26.0");
  EXPECT_EQ(CheckAgentClientConn(Context::Background(), **conn), nullptr);
  const pid_t pid = OnlyAgent();
  ASSERT_GT(pid, 0);
  auto [bound, cancel_bound] = (*conn)->BindContext(Context::Background());

  Error first = (*conn)->Close();
  EXPECT_EQ(first, nullptr) << errors::TextOf(first);
  EXPECT_TRUE(WaitGone(pid, 10s));
  EXPECT_EQ((*conn)->Close(), first);
  EXPECT_EQ(Cause(bound), errors::Canceled());
  cancel_bound(nullptr);
}

TEST_F(RealAgentTest, KilledAgentIsReportedAsLost) {
  auto conn = Connect();
  ASSERT_TRUE(conn.ok()) << conn.error()->Text();
  std::mutex mu;
  std::condition_variable cv;
  Error lost;
  (*conn)->OnConnectionLost([&](Error e) {
    std::lock_guard<std::mutex> lk(mu);
    lost = e;
    cv.notify_all();
  });
  auto [bound, cancel_bound] = (*conn)->BindContext(Context::Background());
  const pid_t pid = OnlyAgent();
  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  {
    std::unique_lock<std::mutex> lk(mu);
    ASSERT_TRUE(cv.wait_for(lk, 60s, [&] { return lost != nullptr; }));
  }
  auto m = message::IsMessage(lost);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->Code(), "engine.agent.connection.TRANSPORT_ERROR");
  EXPECT_EQ(m->GetMetadata().at("grpcCode"), "Unavailable") << lost->Text();
  ASSERT_TRUE(bound.WaitFor(30s));
  EXPECT_NE(Cause(bound)->Text().find("agent connection lost"), std::string::npos);
  EXPECT_TRUE(errors::Is(Cause(bound), ErrAgentConnectionLost()));
  cancel_bound(nullptr);
  Error health = CheckAgentClientConn(Context::Background(), **conn);
  ASSERT_NE(health, nullptr);
  EXPECT_EQ(health->Text().rfind("health check for agent gRPC connection failed: ", 0), 0u);
  (*conn)->Close();
}

TEST_F(RealAgentTest, FailedControlConnectionShutsTheAgentDownOverData) {
  const int refusing = testsupport::FreePort();
  auto f = DefaultConnectionFactories();
  auto calls = std::make_shared<int>(0);
  pid_t pid = -1;
  f.connect = [&, calls, refusing](const grpcconnection::GRPCConnector& c, int port, const std::string& locality) {
    if (*calls == 0) pid = OnlyAgent();
    return NewAgentConnection(c, ++*calls == 1 ? port : refusing, locality);
  };
  auto conn = Connect(f);
  ASSERT_FALSE(conn.ok());
  auto m = message::IsMessage(conn.error());
  ASSERT_TRUE(m);
  EXPECT_EQ(m->Code(), "engine.agent.connection_creator.NEW_AGENT_CONNECTION");
  ASSERT_GT(pid, 0);
  EXPECT_TRUE(WaitGone(pid, 10s));
}

TEST_F(RealAgentTest, RetrievesLargeFilesCompressed) {
  auto conn = Connect();
  ASSERT_TRUE(conn.ok()) << conn.error()->Text();
  TempDir data;
  std::string content(100u << 20, '\0');
  std::mt19937_64 rng(11);
  for (size_t i = 0; i + 8 <= content.size(); i += 8) {
    uint64_t v = rng();
    std::memcpy(&content[i], &v, 8);
  }
  { std::ofstream(data / "src.bin", std::ios::binary) << content; }
  int64_t total = 0;
  const std::string dest = data / "out/nested/dst.zst";
  Error err = ReceiveFile(Context::Background(), data / "src.bin", dest, true, *(*conn)->Client(),
                          [&](int64_t n) { total += n; });
  ASSERT_EQ(err, nullptr) << err->Text();
  EXPECT_EQ(total, static_cast<int64_t>(content.size()));
  ASSERT_EQ(std::system(("zstd -q -d -f -o '" + data / "plain" + "' '" + dest + "'").c_str()), 0);
  EXPECT_TRUE(ReadAll(data / "plain") == content);
  struct stat st {};
  ASSERT_EQ(::stat(dest.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // Plain: the chunks' bytes go to the file as they were received.
  total = 0;
  ASSERT_EQ(ReceiveFile(Context::Background(), data / "src.bin", data / "plain.bin", false, *(*conn)->Client(),
                        [&](int64_t n) { total += n; }),
            nullptr);
  EXPECT_EQ(total, static_cast<int64_t>(content.size()));
  EXPECT_TRUE(ReadAll(data / "plain.bin") == content);

  // An empty remote file.
  { std::ofstream(data / "empty"); }
  ASSERT_EQ(ReceiveFile(Context::Background(), data / "empty", data / "empty.out", false, *(*conn)->Client()), nullptr);
  EXPECT_EQ(fs::file_size(data / "empty.out"), 0u);
  EXPECT_EQ((*conn)->Close(), nullptr);
}

TEST_F(RealAgentTest, KilledReceiverLeavesTheOldDestination) {
  // The receiver is a program of its own that reads the launch's port and
  // token from the environment; it is killed while the transfer runs.
  auto launched = LaunchAgent(platform_, agent_dir_, "host");
  ASSERT_TRUE(launched.ok()) << launched.error()->Text();
  TempDir data;
  {
    std::ofstream out(data / "src.bin", std::ios::binary);
    std::string block(1 << 20, 'x');
    for (int i = 0; i < 512; ++i) out << block;
  }
  const std::string dest = data / "dst.bin";
  { std::ofstream(dest) << "previous"; }
  const std::string port = std::to_string(launched->port);
  std::vector<std::string> args = {RECEIVE_PROBE, port, launched->token, data / "src.bin", dest};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t child = 0;
  ASSERT_EQ(::posix_spawn(&child, RECEIVE_PROBE, nullptr, nullptr, argv.data(), environ), 0);
  // Wait for the temporary file to grow, then kill the receiver.
  bool growing = false;
  const auto end = std::chrono::steady_clock::now() + 60s;
  while (!growing && std::chrono::steady_clock::now() < end) {
    for (const auto& e : fs::directory_iterator(data.path())) {
      const std::string n = e.path().filename().string();
      if (n.rfind(".dst.bin.", 0) == 0 && n.ends_with(".tmp") && fs::file_size(e.path()) > (1u << 20)) growing = true;
    }
    if (!growing) std::this_thread::sleep_for(1ms);
  }
  ::kill(child, SIGKILL);
  int status = 0;
  ::waitpid(child, &status, 0);
  ASSERT_TRUE(growing);
  EXPECT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(ReadAll(dest), "previous");
  // The next receive of the same file sweeps what the killed one left.
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(data.path())) {
    if (e.path().filename().string().ends_with(".tmp")) left.push_back(e.path().filename().string());
  }
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(util::TempNameWriter(left[0], "dst.bin"), static_cast<long>(child));
  { std::ofstream(data / "small.bin") << "small"; }
  std::vector<std::string> again = {RECEIVE_PROBE, port, launched->token, data / "small.bin", dest};
  std::vector<char*> argv2;
  for (auto& a : again) argv2.push_back(a.data());
  argv2.push_back(nullptr);
  pid_t second = 0;
  ASSERT_EQ(::posix_spawn(&second, RECEIVE_PROBE, nullptr, nullptr, argv2.data(), environ), 0);
  ASSERT_EQ(::waitpid(second, &status, 0), second);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(ReadAll(dest), "small");
  for (const auto& e : fs::directory_iterator(data.path())) {
    EXPECT_FALSE(e.path().filename().string().ends_with(".tmp")) << e.path();
  }
}

}  // namespace
}  // namespace lumetra::agent

// The connector against a real sshd: host-key policies and the known_hosts
// file, parallel first connections, the client's operations and the failure
// classes of dials that do not reach a working server.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/wait.h>

#include <netdb.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <filesystem>
#include <thread>

#include "quarv-engine/conductor/ssh_test_support.h"
#include "quarv-engine/testsupport/logrecorder.h"
#include "quarv-engine/testsupport/net.h"

namespace lumetra::conductor {
namespace {

using namespace testing;

class SshdConnect : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!IsRoot()) GTEST_SKIP() << "sshd needs root";
    ASSERT_TRUE(sshd_.Up());
    sshd_.Authorize(home_.Key() + ".pub");
  }
  Result<std::shared_ptr<SSHClient>> Connect(target::HostKeyPolicy policy, PromptProviders providers = {},
                                             const std::string& key = "") {
    auto c = Connector(home_);
    return c.SSHConnect(Context::Background(),
                        target::SSHTarget({Hop("127.0.0.1", sshd_.port(), key.empty() ? home_.Key() : key, policy)}),
                        providers, 0);
  }
  std::string HostPattern() const { return "[127.0.0.1]:" + std::to_string(sshd_.port()); }

  TestHome home_;
  Sshd sshd_;
};

TEST_F(SshdConnect, StrictUnknownThenAcceptNewAddsOneLineOnce) {
  auto r = Connect(target::HostKeyPolicy::Strict);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(Code(r.error()), "engine.conductor.ssh.STRICT_KEY_UNKNOWN");
  EXPECT_EQ(Meta(r.error(), "hostName"), HostPattern());
  EXPECT_EQ(Meta(r.error(), "knownHostsPath"), home_.KnownHosts());

  r = Connect(target::HostKeyPolicy::AcceptNew);
  ASSERT_TRUE(r.ok()) << errors::TextOf(r.error());
  (*r)->Close();
  const std::string want = HostPattern() + " " + sshd_.HostKeyLine() + "\n";
  EXPECT_EQ(testsupport::ReadFile(home_.KnownHosts()), want);
  EXPECT_FALSE(std::filesystem::exists(home_.KnownHosts() + ".lock"));

  r = Connect(target::HostKeyPolicy::AcceptNew);
  ASSERT_TRUE(r.ok()) << errors::TextOf(r.error());
  r = Connect(target::HostKeyPolicy::Strict);
  ASSERT_TRUE(r.ok()) << errors::TextOf(r.error());
  EXPECT_EQ(testsupport::ReadFile(home_.KnownHosts()), want);
}

TEST_F(SshdConnect, AskShowsTheKeyAndRejectingKeepsTheFile) {
  const std::string content = "old-name " + sshd_.HostKeyLine() + "\n";
  testsupport::WriteFile(home_.KnownHosts(), content);
  std::vector<HostKeyPromptConfig> asked;
  PromptProviders p;
  p.FingerprintPromptProvider = [&](const HostKeyPromptConfig& q) -> Result<bool> {
    asked.push_back(q);
    return false;
  };
  auto r = Connect(target::HostKeyPolicy::Ask, p);
  EXPECT_EQ(Code(r.error()), "engine.conductor.ssh.PROMPT_KEY_REJECTED");
  // The public-key probe accepts any host key, so the user is asked once.
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].Host, "127.0.0.1");
  EXPECT_EQ(asked[0].HostKeyType, "ssh-ed25519");
  std::string printed;
  FILE* f = ::popen(("ssh-keygen -lf '" + sshd_.HostKeyPub() + "'").c_str(), "r");
  char buf[512];
  for (size_t n; (n = fread(buf, 1, sizeof buf, f)) > 0;) printed.append(buf, n);
  ::pclose(f);
  EXPECT_NE(printed.find(" " + asked[0].HostKeyFingerprint + " "), std::string::npos) << printed;
  EXPECT_EQ(asked[0].KnownAs, std::vector<std::string>{"old-name"});
  EXPECT_EQ(testsupport::ReadFile(home_.KnownHosts()), content);

  // Without a provider "ask" acts as "strict"; accepting adds the key.
  EXPECT_EQ(Code(Connect(target::HostKeyPolicy::Ask).error()), "engine.conductor.ssh.STRICT_KEY_UNKNOWN");
  p.FingerprintPromptProvider = [](const HostKeyPromptConfig&) -> Result<bool> { return true; };
  ASSERT_TRUE(Connect(target::HostKeyPolicy::Ask, p).ok());
  EXPECT_EQ(testsupport::ReadFile(home_.KnownHosts()), content + HostPattern() + " " + sshd_.HostKeyLine() + "\n");
}

TEST_F(SshdConnect, ChangedRevokedAndHashedEntries) {
  testsupport::TempDir other("lumetra-other");
  ASSERT_TRUE(MakeKey(other / "k"));
  testsupport::WriteFile(home_.KnownHosts(), HostPattern() + " " + PublicKeyLine(other / "k.pub") + "\n");
  EXPECT_EQ(Code(Connect(target::HostKeyPolicy::Strict).error()), "engine.conductor.ssh.STRICT_KEY_MISMATCH");
  EXPECT_EQ(Code(Connect(target::HostKeyPolicy::AcceptNew).error()), "engine.conductor.ssh.ACCEPT_NEW_KEY_MISMATCH");
  EXPECT_EQ(Code(Connect(target::HostKeyPolicy::Ask).error()), "engine.conductor.ssh.ACCEPT_NEW_KEY_MISMATCH");

  testsupport::WriteFile(home_.KnownHosts(), HostPattern() + " " + sshd_.HostKeyLine() + "\n@revoked * " +
                                                 sshd_.HostKeyLine() + "\n");
  for (auto policy : {target::HostKeyPolicy::Strict, target::HostKeyPolicy::AcceptNew, target::HostKeyPolicy::Ask}) {
    EXPECT_EQ(Code(Connect(policy).error()), "engine.conductor.ssh.KEY_REVOKED");
  }
  EXPECT_TRUE(Connect(target::HostKeyPolicy::Ignore).ok());

  testsupport::WriteFile(home_.KnownHosts(), HostPattern() + " " + sshd_.HostKeyLine() + "\n");
  ASSERT_TRUE(ssh::testing::Sh("ssh-keygen -q -H -f '" + home_.KnownHosts() + "' >/dev/null 2>&1"));
  ASSERT_EQ(testsupport::ReadFile(home_.KnownHosts()).rfind("|1|", 0), 0u);
  auto r = Connect(target::HostKeyPolicy::Strict);
  EXPECT_TRUE(r.ok()) << errors::TextOf(r.error());
}

TEST_F(SshdConnect, MalformedLineIsLoggedAndSkipped) {
  const std::string content = "# comment\nnot a valid line\n" + HostPattern() + " " + sshd_.HostKeyLine() + "\n";
  testsupport::WriteFile(home_.KnownHosts(), content);
  auto& rec = testsupport::LogRecorder::Process();
  rec.Take();
  auto r = Connect(target::HostKeyPolicy::Strict);
  ASSERT_TRUE(r.ok()) << errors::TextOf(r.error());
  bool logged = false;
  for (const auto& e : rec.Take()) logged |= e.message.rfind("Invalid known_hosts entry line 2: ", 0) == 0;
  EXPECT_TRUE(logged);
  EXPECT_EQ(testsupport::ReadFile(home_.KnownHosts()), content);
  std::vector<std::string> files;
  for (const auto& e : std::filesystem::directory_iterator(home_.SshDir())) files.push_back(e.path().filename());
  std::sort(files.begin(), files.end());
  EXPECT_EQ(files, (std::vector<std::string>{"id_ed25519", "id_ed25519.pub", "known_hosts"}));
}

TEST_F(SshdConnect, WorkingDirectoryKnownHostsIsNeverRead) {
  // A known_hosts in the working directory trusts the host; the hop names no
  // key file, so only the home candidate counts.
  testsupport::TempDir cwd("lumetra-cwd");
  testsupport::WriteFile(cwd / "known_hosts", HostPattern() + " " + sshd_.HostKeyLine() + "\n");
  auto old = std::filesystem::current_path();
  std::filesystem::current_path(cwd.path());
  auto c = Connector(home_);
  auto r = c.SSHConnect(Context::Background(),
                        target::SSHTarget({Hop("127.0.0.1", sshd_.port(), "", target::HostKeyPolicy::Strict)}), {}, 0);
  std::filesystem::current_path(old);
  EXPECT_EQ(Code(r.error()), "engine.conductor.ssh.STRICT_KEY_UNKNOWN");
  EXPECT_EQ(Meta(r.error(), "knownHostsPath"), home_.KnownHosts());

  std::filesystem::remove(home_.KnownHosts());
  r = c.SSHConnect(Context::Background(),
                   target::SSHTarget({Hop("127.0.0.1", sshd_.port(), "", target::HostKeyPolicy::Strict)}), {}, 0);
  EXPECT_EQ(Code(r.error()), "engine.conductor.ssh.LOCATE_KNOWN_HOSTS_FILE");
  EXPECT_EQ(Meta(r.error(), "locations"), "`" + home_.KnownHosts() + "`");
}

TEST_F(SshdConnect, ClientRunsCommandsDialsAndKeepsOneSftpSession) {
  auto r = Connect(target::HostKeyPolicy::AcceptNew);
  ASSERT_TRUE(r.ok()) << errors::TextOf(r.error());
  auto& client = **r;
  auto out = client.RunCommand("echo out; echo err >&2; exit 3");
  EXPECT_EQ(out.Stdout, "out\n");
  EXPECT_EQ(out.Stderr, "err\n");
  ASSERT_TRUE(out.Err);
  EXPECT_EQ(out.Err->Text().rfind("failed to run command (echo out; echo err >&2; exit 3): ", 0), 0u)
      << out.Err->Text();
  EXPECT_EQ(ExtractRCFromError(out.Err).first, 3);
  out = client.CommandRunner().RunCommand("head -c 300000 /dev/zero | tr '\\0' x; echo; echo done >&2");
  EXPECT_FALSE(out.Err);
  EXPECT_EQ(out.Stdout.size(), 300001u);
  EXPECT_EQ(out.Stderr, "done\n");

  // Commands side by side on one client.
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&, i] {
      auto o = client.RunCommand("echo " + std::to_string(i));
      if (!o.Err && o.Stdout == std::to_string(i) + "\n") ++ok;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), 4);

  // A tunnel to the daemon's own port carries its banner.
  auto conn = client.Dial("tcp", "127.0.0.1:" + std::to_string(sshd_.port()));
  ASSERT_TRUE(conn.ok()) << errors::TextOf(conn.error());
  char buf[8] = {};
  ASSERT_EQ(::recv((*conn)->fd(), buf, 7, MSG_WAITALL), 7);
  EXPECT_EQ(std::string(buf), "SSH-2.0");

  auto s1 = client.SFTPClient();
  auto s2 = client.SFTPClient();
  ASSERT_TRUE(s1.ok()) << errors::TextOf(s1.error());
  EXPECT_EQ(*s1, *s2);
  // The daemon's session process dies while the command runs.
  out = client.RunCommand("echo partial; kill -9 $PPID; sleep 30");
  ASSERT_TRUE(out.Err);
  EXPECT_EQ(out.Err->Text().rfind("failed to run command (echo partial; kill -9 $PPID; sleep 30): ", 0), 0u)
      << out.Err->Text();
  EXPECT_EQ(ExtractRCFromError(out.Err).first, -1);

  EXPECT_FALSE(client.Close());
  EXPECT_EQ(client.RunCommand("true").Err->Text().find("failed to create SSH session"), 0u);
}

TEST_F(SshdConnect, EightParallelFirstConnectionsToTwoDaemons) {
  Sshd second;
  second.Authorize(home_.Key() + ".pub");
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  std::mutex mu;
  std::vector<std::string> failures;
  for (int i = 0; i < 8; ++i) {
    int port = i % 2 ? second.port() : sshd_.port();
    threads.emplace_back([&, port] {
      auto c = Connector(home_);
      auto r = c.SSHConnect(Context::Background(), target::SSHTarget({Hop("127.0.0.1", port, home_.Key())}), {}, 0);
      if (r.ok()) {
        ++ok;
      } else {
        std::lock_guard<std::mutex> lk(mu);
        failures.push_back(errors::TextOf(r.error()));
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), 8) << (failures.empty() ? "" : failures[0]);
  std::string content = testsupport::ReadFile(home_.KnownHosts());
  EXPECT_EQ(std::count(content.begin(), content.end(), '\n'), 2) << content;
  EXPECT_NE(content.find(HostPattern() + " " + sshd_.HostKeyLine() + "\n"), std::string::npos);
  EXPECT_NE(content.find("[127.0.0.1]:" + std::to_string(second.port()) + " " + second.HostKeyLine() + "\n"),
            std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(home_.KnownHosts() + ".lock"));
}

TEST_F(SshdConnect, LockHeldByAnotherProcessDelaysTheAddition) {
  int ready[2], release[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(release), 0);
  const std::string lock = home_.KnownHosts() + ".lock";
  pid_t pid = ::fork();
  if (pid == 0) {
    int fd = ::open(lock.c_str(), O_RDWR | O_CREAT, 0600);
    ::flock(fd, LOCK_EX);
    (void)!::write(ready[1], "x", 1);
    char c;
    (void)!::read(release[0], &c, 1);  // held until the parent's connect waits
    ::_exit(0);
  }
  char c;
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  auto& rec = testsupport::LogRecorder::Process();
  rec.Take();
  std::thread releaser([&] {
    // The connect has reached the host-key check once the probe has run
    // and the real dial is logged; hold the lock one more second.
    rec.WaitFor("Attempting direct SSH connection", std::chrono::milliseconds(60000));
    std::this_thread::sleep_for(std::chrono::seconds(1));
    (void)!::write(release[1], "x", 1);
  });
  auto r = Connect(target::HostKeyPolicy::AcceptNew);
  releaser.join();
  ::waitpid(pid, nullptr, 0);
  EXPECT_TRUE(r.ok()) << errors::TextOf(r.error());
  EXPECT_EQ(testsupport::ReadFile(home_.KnownHosts()), HostPattern() + " " + sshd_.HostKeyLine() + "\n");
  for (int fd : {ready[0], ready[1], release[0], release[1]}) ::close(fd);
}

TEST(SshdAlgorithms, NoCommonKeyExchangeIsAnAlgorithmFailure) {
  if (!IsRoot()) GTEST_SKIP() << "sshd needs root";
  TestHome home;
  Sshd sshd("KexAlgorithms diffie-hellman-group14-sha1\n");
  auto c = Connector(home);
  auto r = c.SSHConnect(Context::Background(),
                        target::SSHTarget({Hop("127.0.0.1", sshd.port(), home.Key(), target::HostKeyPolicy::Ignore)}),
                        {}, 0);
  EXPECT_EQ(Code(r.error()), "engine.conductor.ssh.DIRECT_CONN_FAILED_ALGS") << errors::TextOf(r.error());
  EXPECT_EQ(Meta(r.error(), "hostAlgs").rfind("`diffie-hellman-group14-sha1`", 0), 0u);
  EXPECT_NE(Meta(r.error(), "localAlgs").find("`curve25519-sha256`"), std::string::npos);
}

// ---- dials that reach no working server ----

class DeadPeers : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!IsRoot()) GTEST_SKIP() << "sshd needs root";
  }
  TestHome home_;
};

TEST_F(DeadPeers, NothingListeningIsUnknown) {
  int port = testsupport::FreePort();
  auto c = Connector(home_);
  auto r = c.SSHConnect(Context::Background(), target::SSHTarget({Hop("127.0.0.1", port, home_.Key())}), {}, 0);
  EXPECT_EQ(Code(r.error()), "engine.conductor.ssh.DIRECT_CONN_FAILED_UNKNOWN");
  EXPECT_EQ(Meta(r.error(), "hostName"), "127.0.0.1");
  EXPECT_NE(errors::TextOf(r.error()).find("connection refused"), std::string::npos);
}

// A name lookup that hangs until the test lets it go, counting its calls.
class StalledResolver {
 public:
  StalledResolver() {
    ssh::SetHostResolverForTesting([this](const char*, const char*, const addrinfo*, addrinfo** res) {
      std::unique_lock<std::mutex> lk(mu_);
      ++calls_;
      ++active_;
      cv_.notify_all();
      cv_.wait(lk, [&] { return released_; });
      --active_;
      cv_.notify_all();
      *res = nullptr;
      return EAI_AGAIN;
    });
  }
  // The abandoned lookups run on in the background: they must be over before
  // this object goes.
  ~StalledResolver() {
    ssh::SetHostResolverForTesting(nullptr);
    Release();
    std::unique_lock<std::mutex> lk(mu_);
    cv_.wait(lk, [&] { return active_ == 0; });
  }
  void Release() {
    std::lock_guard<std::mutex> lk(mu_);
    released_ = true;
    cv_.notify_all();
  }
  // Waits until `n` lookups have started.
  void AwaitCalls(int n) {
    std::unique_lock<std::mutex> lk(mu_);
    cv_.wait(lk, [&] { return calls_ >= n; });
  }
  int Calls() {
    std::lock_guard<std::mutex> lk(mu_);
    return calls_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int calls_ = 0;
  int active_ = 0;
  bool released_ = false;
};

TEST(ConnectTCP, AStalledNameLookupCountsAgainstTheLimitAndEndsWithTheContext) {
  StalledResolver resolver;
  // The limit covers the lookup.
  auto r = ssh::ConnectTCP(Context::Background(), "stalled.invalid:22", std::chrono::milliseconds(300));
  ASSERT_FALSE(r.ok());
  auto op = errors::As<ssh::NetOpError>(r.error());
  ASSERT_NE(op, nullptr) << errors::TextOf(r.error());
  EXPECT_TRUE(op->Timeout);
  EXPECT_EQ(errors::TextOf(r.error()), "dial tcp stalled.invalid:22: lookup stalled.invalid: i/o timeout");
  EXPECT_EQ(resolver.Calls(), 1);

  // Cancelling ends a lookup that would otherwise wait out a long limit.
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  std::thread canceller([&, cancel = cancel] {
    resolver.AwaitCalls(2);
    cancel();
  });
  r = ssh::ConnectTCP(ctx, "stalled.invalid:22", std::chrono::hours(1));
  canceller.join();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), ctx.Err()) << errors::TextOf(r.error());

  // Address literals need no lookup.
  testsupport::Listener listener;
  ASSERT_TRUE(listener.ok());
  for (const std::string& address : {"127.0.0.1:" + std::to_string(listener.port()),
                                    "[127.0.0.1]:" + std::to_string(listener.port())}) {
    auto fd = ssh::ConnectTCP(Context::Background(), address, std::chrono::seconds(60));
    ASSERT_TRUE(fd.ok()) << address << ": " << errors::TextOf(fd.error());
    ::close(*fd);
  }
  EXPECT_EQ(resolver.Calls(), 2);
}

TEST_F(DeadPeers, AStalledNameLookupIsATimeout) {
  StalledResolver resolver;
  auto c = Connector(home_);
  auto r = c.SSHConnect(Context::Background(), target::SSHTarget({Hop("stalled.invalid", 22, home_.Key())}), {}, 0);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(Code(r.error()), "engine.conductor.ssh.DIRECT_CONN_FAILED_TIMEOUT") << errors::TextOf(r.error());
}

TEST_F(DeadPeers, SilentListenerTimesOutAndCancellationEndsTheConnect) {
  testsupport::Listener silent;  // accepts connections in its backlog, never speaks
  ASSERT_TRUE(silent.ok());
  auto c = Connector(home_);
  c.StepTimeout = std::chrono::seconds(1);
  auto r = c.SSHConnect(Context::Background(), target::SSHTarget({Hop("127.0.0.1", silent.port(), home_.Key())}), {},
                        0);
  EXPECT_EQ(Code(r.error()), "engine.conductor.ssh.DIRECT_CONN_FAILED_TIMEOUT");
  EXPECT_EQ(Meta(r.error(), "address"), "127.0.0.1:" + std::to_string(silent.port()));
  EXPECT_EQ(Meta(r.error(), "portNum"), std::to_string(silent.port()));

  // With the default bound, cancelling ends the connect at once.
  std::mutex mu;
  std::condition_variable cv;
  bool dialling = false;
  auto cancellable = NewSecureConnector(
      nullptr,
      [&](const Context& ctx, const std::string& address, const ClientConfig& cfg) {
        {
          std::lock_guard<std::mutex> lk(mu);
          dialling = true;
        }
        cv.notify_all();
        return ssh::DialDirect(ctx, address, cfg);
      },
      nullptr, [h = home_.path()]() -> Result<std::string> { return h; });
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  std::thread canceller([&] {
    std::unique_lock<std::mutex> lk(mu);
    cv.wait(lk, [&] { return dialling; });
    lk.unlock();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // let the handshake start waiting
    cancel();
  });
  r = cancellable.SSHConnect(ctx, target::SSHTarget({Hop("127.0.0.1", silent.port(), home_.Key())}), {}, 2);
  canceller.join();
  EXPECT_FALSE(r.ok());
  // Cancelled, not timed out: the cancellation ended the handshake, not its
  // own 30 s bound.
  EXPECT_TRUE(errors::Is(r.error(), errors::Canceled())) << errors::TextOf(r.error());
}

}  // namespace
}  // namespace lumetra::conductor
